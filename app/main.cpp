// Program entry: the single-instance check, Qt, the application, its event loop; the process
// ends with exit code 0 on every path that gets this far, except a start that cannot serve this
// user (status 1).

#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/InstanceCommand.h"
#include "app/TrayIcon.h"
#include "widgets/ErrorBox.h"
#include "system/SingleInstance.h"
#include "system/TerminationSignals.h"

#include <QApplication>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    // --version, --help and a wrong option end here, before the port, the instance guard or any
    // file is touched.
    const App::CommandLine commandLine = App::parseCommandLine({argv + std::min(argc, 1), argv + argc});
    if (const auto exitCode = App::answerBeforeStart(commandLine, stdout, stderr))
        return *exitCode;

    // The name goes first: the instance guard's folder is named after it.
    QCoreApplication::setApplicationName(QStringLiteral("Vestrak"));
    // The tray menu's commands as options, for desktops without a tray (the menu entry's actions
    // run them). A second start tells the first instance (passing on its command) and ends before
    // anything else happens.
    const App::InstanceCommand command = App::commandOfStart(commandLine.action);
    if (!System::SingleInstance::claim(App::noticeOfCommand(command)))
        return 0;

    const bool headless = std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr;
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "Vestrak: no display found; running without tray icon and windows\n");
    }

    // Qt sees the program name only: its own options are not ours to offer.
    int qtArgc = 1;
    QApplication qtApp(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // Every window carries the icon, and the shell matches the windows to vestrak.desktop: the
    // Wayland app id is "vestrak"; on X11 the window class hint names the executable and "Vestrak".
    QApplication::setWindowIcon(App::TrayIcon::applicationIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("vestrak"));
    Widgets::setErrorBoxHeadless(headless || QGuiApplication::platformName() == QLatin1String("offscreen"));

    // Caught from here on; a signal that comes before the connections below waits in the
    // event loop's queue.
    System::TerminationSignals terminationSignals;
    App::Application vestrak;
    // Wired before start-up, so a log-off or SIGTERM ends the program whatever start-up did.
    QObject::connect(&terminationSignals, &System::TerminationSignals::terminateRequested, &vestrak,
                     &App::Application::logOff);
    QObject::connect(&terminationSignals, &System::TerminationSignals::interruptRequested, &vestrak,
                     &App::Application::quit);

    switch (vestrak.start()) {
    case App::Application::StartResult::PortTaken:
        return 0;
    case App::Application::StartResult::Refused:
        return 1;
    case App::Application::StartResult::Started:
        break;
    }
    // A first start with a command carries it out once the event loop runs.
    if (command != App::InstanceCommand::None)
        QMetaObject::invokeMethod(
            &vestrak, [&vestrak, command] { vestrak.runCommand(command); }, Qt::QueuedConnection);
    QApplication::exec();
    return 0;
}
