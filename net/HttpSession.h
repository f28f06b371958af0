#pragma once
// A connection of the endpoint's server whose request did not arrive whole at once, or whose
// answer did not go out at once: one timer, always set to the nearer of its idle limit and its
// whole-request limit, and a place in the registry of connections waiting for data. Kept by its
// I/O thread's set of open sessions until it closes; the thread closes those left when it ends.
// Also the socket reads and writes that a connection answered at once uses without a session.

#include "core/FileDescriptor.h"
#include "net/ConnectionRegistry.h"
#include "net/EpollLoop.h"
#include "net/HttpRequestReader.h"
#include "net/HttpServerSettings.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

// Where an I/O thread reads into: one per thread, not per connection, so that a connection keeps
// only what it could not read yet.
using ReadScratch = std::array<char, 16 * 1024>;

enum class SendProgress { Done, WouldBlock, Failed };

// Sends what the socket takes now of answer from written on.
SendProgress SendAvailable(int fd, const std::string& answer, std::size_t& written);
// Reads what the socket holds now into the reader, never more than the request may have;
// gotData tells whether anything came. A peer that went away counts as a refusal.
HttpRequestReader::Status ReceiveAvailable(int fd, HttpRequestReader& reader, ReadScratch& scratch,
                                           bool& gotData);

class HttpSession final : public ConnectionRegistry::Entry,
                          public EpollLoop::Watcher,
                          public EpollLoop::Timer,
                          public std::enable_shared_from_this<HttpSession> {
public:
    using Clock = std::chrono::steady_clock;
    // The open sessions of one I/O thread, which keeps them alive.
    using OpenSessions = std::unordered_map<const HttpSession*, std::shared_ptr<HttpSession>>;

    // Joins open (which holds it until it closes); fd is the accepted connection.
    static std::shared_ptr<HttpSession> Open(OpenSessions& open, EpollLoop& loop,
                                             HttpServerSettings& settings, ConnectionRegistry& registry,
                                             ReadScratch& scratch, FileDescriptor fd,
                                             HttpRequestReader reader, Clock::time_point deadline);
    HttpSession(OpenSessions& open, EpollLoop& loop, HttpServerSettings& settings,
                ConnectionRegistry& registry, ReadScratch& scratch, FileDescriptor fd,
                HttpRequestReader reader, Clock::time_point deadline);
    ~HttpSession() override;

    // Both raise SystemError when the event loop cannot take the connection (out of memory).
    void startReading();
    void startWriting(std::string answer, std::size_t written);
    // Closes at once, answered or not, and lets go of the connection's memory. On the loop's
    // thread, or after the loop has ended.
    void close();

private:
    std::shared_ptr<Entry> keepForEviction() override;
    void closeEvicted() override;
    void ready(std::uint32_t events) override;
    void expired() override;

    void armTimer();
    void readAvailable();
    void writeAvailable();

    OpenSessions& open_;
    EpollLoop& loop_;
    HttpServerSettings& settings_;
    ConnectionRegistry& registry_;
    ReadScratch& scratch_;
    FileDescriptor fd_;
    const Clock::time_point requestDeadline_;
    HttpRequestReader reader_;
    std::string answer_;
    std::size_t written_ = 0;
    bool writing_ = false; // the loop reports room to write rather than data to read
    bool closed_ = false;
};
