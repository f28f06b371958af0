#pragma once
// A connection of the endpoint's server whose request did not arrive whole at once, or whose
// answer did not go out at once: one timer, always set to the nearer of its idle limit and its
// whole-request limit, and a place in the registry of connections waiting for data. Kept by its
// I/O thread's set of open sessions until it closes; the thread closes those left when it ends.
// Also the socket reads and writes that a connection answered at once uses without a session.

#include "core/FileDescriptor.h"
#include "http/ConnectionRegistry.h"
#include "http/EpollLoop.h"
#include "http/RequestReader.h"
#include "http/ServerSetup.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace Http {

// Where an I/O thread reads into: one per thread, not per connection, so that a connection keeps
// only what it could not read yet.
using ReadScratch = std::array<char, 16 * 1024>;

enum class SendProgress { Done, WouldBlock, Failed };

// Sends what the socket takes now of answer from written on.
SendProgress sendAvailable(int fd, const std::string& answer, std::size_t& written);
// Reads what the socket holds now into the reader, never more than the request may have;
// gotData tells whether anything came. A peer that went away counts as a refusal.
RequestReader::Status receiveAvailable(int fd, RequestReader& reader, ReadScratch& scratch,
                                           bool& gotData);

class Session final : public ConnectionRegistry::Entry,
                          public EpollLoop::Watcher,
                          public EpollLoop::Timer,
                          public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;
    // The open sessions of one I/O thread, which keeps them alive.
    using OpenSessions = std::unordered_map<const Session*, std::shared_ptr<Session>>;

    // Joins open (which holds it until it closes); fd is the accepted connection.
    static std::shared_ptr<Session> open(OpenSessions& open, EpollLoop& loop,
                                             ServerSetup& setup, ConnectionRegistry& registry,
                                             ReadScratch& scratch, Core::FileDescriptor fd,
                                             RequestReader reader, Clock::time_point deadline);
    Session(OpenSessions& open, EpollLoop& loop, ServerSetup& setup,
                ConnectionRegistry& registry, ReadScratch& scratch, Core::FileDescriptor fd,
                RequestReader reader, Clock::time_point deadline);
    ~Session() override;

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
    ServerSetup& setup_;
    ConnectionRegistry& registry_;
    ReadScratch& scratch_;
    Core::FileDescriptor fd_;
    const Clock::time_point requestDeadline_;
    RequestReader reader_;
    std::string answer_;
    std::size_t written_ = 0;
    bool writing_ = false; // the loop reports room to write rather than data to read
};

} // namespace Http
