// Program entry: single-instance check, the hidden main form and the two secondary windows,
// the message loop, then an orderly teardown with exit code 0.

#include "CommandLine.h"
#include "ErrorBox.h"
#include "Sic.h"
#include "Wtsapi.h"
#include "unitHost.h"
#include "unitMain.h"
#include "unitProcess.h"

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT closes the main form; SIGTERM and SIGHUP are a log-off. Both run on the main thread.
void InstallSignalHandlers(QObject* owner) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        unsigned char sig = 0;
        while (::read(g_signalPipe[0], &sig, 1) == 1) {
            if (!Form1)
                continue;
            if (sig == SIGINT)
                Form1->close();
            else
                PostSessionChange(Form1, WTS_SESSION_LOGOFF);
        }
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
} // namespace

int main(int argc, char* argv[]) {
    // --version, --help and a wrong option end here, before the port, the instance guard or any
    // file is touched. --activity, --settings and --quit start as usual for now.
    const CommandLine commandLine = ParseCommandLine({argv + std::min(argc, 1), argv + argc});
    if (const auto exitCode = AnswerBeforeStart(commandLine, stdout, stderr))
        return *exitCode;

    CheckSingleInstance();

    const bool headless = std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr;
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "Vestrak: no display found; running without tray icon and windows\n");
    }
    std::signal(SIGPIPE, SIG_IGN);

    // Qt sees the program name only: its own options are not ours to offer.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Vestrak"));
    SetErrorBoxHeadless(headless || QGuiApplication::platformName() == QLatin1String("offscreen"));

    InstallSignalHandlers(&app);

    auto mainForm = std::make_unique<TForm1>();
    auto config = std::make_unique<TfConfig>();
    fConfig = config.get();
    auto process = std::make_unique<TfrmProcess>(mainForm->PendingStudies);
    frmProcess = process.get();

    QApplication::exec();

    process.reset();
    frmProcess = nullptr;
    config.reset();
    fConfig = nullptr;
    mainForm.reset();
    return 0;
}
