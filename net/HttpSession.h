#pragma once
// A connection of the endpoint's server whose request did not arrive whole at once, or whose
// answer did not go out at once: one timer, always set to the nearer of its idle limit and its
// whole-request limit, and a place in the registry of connections waiting for data. Owned by the
// handlers of its pending operations; ends when its event loop does. Also the socket reads and
// writes that a connection answered at once uses without a session.

#include "core/FileDescriptor.h"
#include "net/ConnectionRegistry.h"
#include "net/HttpRequestReader.h"
#include "net/HttpServerSettings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

// Where an I/O thread reads into: one per thread, not per connection, so that a connection keeps
// only what it could not read yet.
using ReadScratch = std::array<char, 16 * 1024>;

enum class SendProgress { Done, WouldBlock, Failed };

// Sends what the socket takes now of answer from written on.
SendProgress SendAvailable(int fd, const std::string& answer, std::size_t& written);
// Reads what the socket holds now into the reader, never more than the request may have;
// gotData tells whether anything came. A peer that went away counts as a refusal.
HttpRequestReader::Status ReceiveAvailable(int fd, HttpRequestReader& reader, ReadScratch& scratch, bool& gotData);

class HttpSession final : public ConnectionRegistry::Entry, public std::enable_shared_from_this<HttpSession> {
public:
    using Clock = std::chrono::steady_clock;

    HttpSession(boost::asio::io_context& io, HttpServerSettings& settings, ConnectionRegistry& registry,
                ReadScratch& scratch, FileDescriptor fd, int family, HttpRequestReader reader,
                Clock::time_point deadline);
    // Also when the event loop ends with the session still open.
    ~HttpSession() override;

    void startReading();
    void startWriting(std::string answer, std::size_t written);
    // Closes at once, answered or not, and lets go of the connection's memory.
    void close();

private:
    std::shared_ptr<Entry> keepForEviction() override;
    void closeEvicted() override;

    void armTimer();
    void waitForData();
    void waitForWrite();
    void readAvailable();
    void writeAvailable();

    HttpServerSettings& settings_;
    ConnectionRegistry& registry_;
    ReadScratch& scratch_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const Clock::time_point requestDeadline_;
    HttpRequestReader reader_;
    std::string answer_;
    std::size_t written_ = 0;
    bool closed_ = false;
};
