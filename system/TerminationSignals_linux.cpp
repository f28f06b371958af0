// Signal handlers may only do async-signal-safe work: each one writes the signal number into a
// socket pair, and the main thread's event loop reads it from there.
#include "system/TerminationSignals.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace System {

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}
} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    // A peer that goes away while we write to it is that write's error, never the program's end.
    setHandler(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char sig = 0;
        while (::read(g_pipe[0], &sig, 1) == 1) {
            if (sig == SIGINT)
                emit interruptRequested();
            else
                emit terminateRequested();
        }
    });
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        setHandler(sig, onSignal);
}

// The handlers and the socket pair stay for the rest of the process: a signal that comes while
// the program is already shutting down must not end it with a signal's exit status.
TerminationSignals::~TerminationSignals() = default;

} // namespace System
