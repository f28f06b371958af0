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

namespace {

using tcp = boost::asio::ip::tcp;

struct Lookup {
    std::string Host;
    std::string Service;
    bool Done = false;
    bool Abandoned = false; // the caller has gone; nobody wants the answer
    HostLookup::Result Answer;
};

// Shared by the callers and the helper. Never destroyed: a helper still waiting for a name
// server may outlive everything else at exit.
struct Lookups {
    std::mutex Mutex;
    std::condition_variable Finished;
    std::deque<std::shared_ptr<Lookup>> Queue;
    bool HelperRunning = false;
};

Lookups& State() {
    static Lookups* state = new Lookups;
    return *state;
}

HostLookup::Result Run(const std::string& host, const std::string& service) {
    HostLookup::Result result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    switch (status) {
    case 0:
        for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
                continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
            endpoint.resize(entry->ai_addrlen);
            result.Endpoints.push_back(endpoint);
        }
        ::freeaddrinfo(list);
        result.Result = result.Endpoints.empty() ? HostLookup::Outcome::NotFound : HostLookup::Outcome::Found;
        return result;
    // The failures that are the system's rather than the name's.
    case EAI_SYSTEM:
        result.SystemError = errno;
        break;
    case EAI_MEMORY:
        result.SystemError = ENOMEM;
        break;
    case EAI_FAMILY:
        result.SystemError = EAFNOSUPPORT;
        break;
    case EAI_BADFLAGS:
        result.SystemError = EINVAL;
        break;
    default:
        result.Result = HostLookup::Outcome::NotFound;
        return result;
    }
    result.Result = HostLookup::Outcome::SystemFailure;
    return result;
}

void Helper() {
    Lookups& state = State();
    std::unique_lock lock(state.Mutex);
    while (!state.Queue.empty()) {
        std::shared_ptr<Lookup> lookup = std::move(state.Queue.front());
        state.Queue.pop_front();
        if (lookup->Abandoned)
            continue;
        lock.unlock();
        HostLookup::Result answer = Run(lookup->Host, lookup->Service);
        lock.lock();
        lookup->Answer = std::move(answer);
        lookup->Done = true;
        state.Finished.notify_all();
    }
    state.HelperRunning = false;
}

} // namespace

HostLookup::Result HostLookup::Resolve(const std::string& host, int port,
                                       std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    const boost::asio::ip::address numeric = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        Result result;
        result.Result = Outcome::Found;
        result.Endpoints.emplace_back(numeric, static_cast<unsigned short>(port));
        return result;
    }

    auto lookup = std::make_shared<Lookup>();
    lookup->Host = host;
    lookup->Service = std::to_string(port);
    Lookups& state = State();
    std::unique_lock lock(state.Mutex);
    state.Queue.push_back(lookup);
    if (!state.HelperRunning) {
        try {
            std::thread(Helper).detach();
        } catch (const std::system_error& error) {
            state.Queue.pop_back();
            Result result;
            result.Result = Outcome::SystemFailure;
            result.SystemError = error.code().value();
            return result;
        }
        state.HelperRunning = true;
    }
    const auto done = [&] { return lookup->Done; };
    if (deadline == std::chrono::steady_clock::time_point::max())
        state.Finished.wait(lock, done);
    else if (!state.Finished.wait_until(lock, deadline, done)) {
        lookup->Abandoned = true;
        Result result;
        result.Result = Outcome::TimedOut;
        return result;
    }
    return std::move(lookup->Answer);
}
