/*
 * Resolves host names with getaddrinfo on one detached helper thread while each caller waits on a
 * condition variable for its answer or its deadline. Callers queue shared Lookup records under one
 * mutex; the helper drains the queue, skipping abandoned records, and clears helperRunning once
 * the queue is empty, after which the next resolve() starts a new helper. The shared pointer keeps
 * a record alive for the helper after its caller has left.
 */
#include "net/HostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Net {

namespace {

using tcp = boost::asio::ip::tcp;

struct Lookup {
    std::string host;
    std::string service;
    bool done = false;
    bool abandoned = false; // the caller has gone; nobody wants the answer
    HostLookup::Result answer;
};

// Shared by the callers and the helper. Never destroyed: a helper still waiting for a name
// server may outlive everything else at exit.
struct Lookups {
    std::mutex mutex; // the callers' threads hand lookups to the helper thread and back
    std::condition_variable finished; // a caller waits here for its answer
    std::deque<std::shared_ptr<Lookup>> queue;
    bool helperRunning = false;
};

Lookups& sharedLookups() {
    static Lookups* state = new Lookups;
    return *state;
}

HostLookup::Result run(const std::string& host, const std::string& service) {
    HostLookup::Result result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_NUMERICSERV requires the service to be a port number, which resolve() always passes as
    // digits.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    switch (status) {
    case 0:
        for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
            // Only IPv4 and IPv6 entries are kept; a successful call yielding neither ends as
            // NotFound.
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
                continue;
            tcp::endpoint endpoint;
            // The address is copied into the endpoint's raw storage, then resize() records its
            // length.
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            result.endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(list);
        result.result = result.endpoints.empty() ? HostLookup::Outcome::NotFound : HostLookup::Outcome::Found;
        return result;
    // The failures that are the system's rather than the name's.
    case EAI_SYSTEM:
        result.systemError = errno;
        break;
    case EAI_MEMORY:
        result.systemError = ENOMEM;
        break;
    case EAI_FAMILY:
        result.systemError = EAFNOSUPPORT;
        break;
    case EAI_BADFLAGS:
        result.systemError = EINVAL;
        break;
    // Any other code, such as an unknown name or a name server failure, counts as NotFound.
    default:
        result.result = HostLookup::Outcome::NotFound;
        return result;
    }
    result.result = HostLookup::Outcome::SystemFailure;
    return result;
}

void helper() {
    Lookups& state = sharedLookups();
    std::unique_lock lock(state.mutex);
    while (!state.queue.empty()) {
        std::shared_ptr<Lookup> lookup = std::move(state.queue.front());
        state.queue.pop_front();
        // Lookups whose caller already gave up are dropped without asking the resolver.
        if (lookup->abandoned)
            continue;
        // The lock is released during the resolver call so callers can queue lookups and give up
        // meanwhile.
        lock.unlock();
        HostLookup::Result answer = run(lookup->host, lookup->service);
        lock.lock();
        lookup->answer = std::move(answer);
        lookup->done = true;
        // notify_all because several callers may wait on the one condition variable, each checking
        // its own done flag.
        state.finished.notify_all();
    }
    // Cleared under the same lock resolve() holds while queueing, so a lookup queued after the
    // last check starts a new helper instead of waiting unserved.
    state.helperRunning = false;
}

} // namespace

HostLookup::Result HostLookup::resolve(const std::string& host, int port,
                                       std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    const boost::asio::ip::address numeric = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        Result result;
        result.result = Outcome::Found;
        result.endpoints.emplace_back(numeric, static_cast<unsigned short>(port));
        return result;
    }

    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->service = std::to_string(port);
    Lookups& state = sharedLookups();
    std::unique_lock lock(state.mutex);
    state.queue.push_back(lookup);
    if (!state.helperRunning) {
        try {
            std::thread(helper).detach();
        } catch (const std::system_error& error) {
            // The lookup just pushed is still at the back, since the lock has been held
            // throughout.
            state.queue.pop_back();
            Result result;
            result.result = Outcome::SystemFailure;
            result.systemError = error.code().value();
            return result;
        }
        state.helperRunning = true;
    }
    const auto done = [&] { return lookup->done; };
    if (deadline == std::chrono::steady_clock::time_point::max())
        state.finished.wait(lock, done);
    else if (!state.finished.wait_until(lock, deadline, done)) {
        // Marked under the lock: the helper then skips the record, or, if already resolving it,
        // stores an answer nobody reads.
        lookup->abandoned = true;
        Result result;
        result.result = Outcome::TimedOut;
        return result;
    }
    return std::move(lookup->answer);
}

} // namespace Net
