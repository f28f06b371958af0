#include "app/Application.h"

#include "app/ActivityWindow.h"
#include "system/Autostart.h"
#include "app/BrowserEndpoint.h"
#include "widgets/ErrorBox.h"
#include "net/HttpServer.h"
#include "net/PeerOwner.h"
#include "system/SessionMonitor.h"
#include "app/Settings.h"
#include "app/SettingsDialog.h"
#include "system/SingleInstance.h"
#include "app/StudyOpener.h"
#include "app/TrayIcon.h"
#include "system/UserAccount.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <thread>

namespace {
constexpr std::uint16_t kBrowserPort = 3000;
// The endpoint's answers name the program in their "Server" line.
constexpr const char* kServerName = "Vestrak";

// Loopback alone does not tell users apart on a shared machine: only connections whose other end
// belongs to our own user are served. A peer whose owner cannot be found counts as another user.
bool PeerIsOurUser(const NetworkEndpoint& local, const NetworkEndpoint& peer) {
    const std::optional<std::uint32_t> owner =
        PeerSocketOwner({local.AddressText(), local.Port, peer.AddressText(), peer.Port});
    return owner && *owner == ProcessUserId();
}
} // namespace

Application::Application()
    : opener_(std::make_unique<StudyOpener>()),
      endpoint_(std::make_unique<BrowserEndpoint>(
          LoadSettings, CurrentSettings,
          [opener = opener_.get()](const std::string& uid, bool open) {
              opener->setCurrentStudyUid(uid);
              if (open)
                  opener->requestOpen();
          },
          // A page decides how often this happens: a line, never a box.
          [](const std::string& message) { WriteErrorLine(message); })),
      server_(std::make_unique<HttpServer>(
          [endpoint = endpoint_.get()](const HttpRequestInfo& request) { return endpoint->handle(request); },
          kServerName)),
      settingsDialog_(std::make_unique<SettingsDialog>()),
      activityWindow_(std::make_unique<ActivityWindow>(opener_->pendingStudies())),
      trayIcon_(std::make_unique<TrayIcon>(activityWindow_.get(), settingsDialog_.get())),
      singleInstance_(std::make_unique<SingleInstance>()),
      sessionMonitor_(std::make_unique<SessionMonitor>()) {
    server_->setConnectionFilter(PeerIsOurUser);
    connect(trayIcon_.get(), &TrayIcon::quitConfirmed, this, &Application::quit);
    // Session changes are acted on from the event loop, one at a time, after the bus message
    // that carried them has been dealt with.
    connect(
        sessionMonitor_.get(), &SessionMonitor::consoleConnected, this,
        [this] { Guarded([this] { switchEndpoint(true); }); }, Qt::QueuedConnection);
    connect(
        sessionMonitor_.get(), &SessionMonitor::consoleDisconnected, this,
        [this] { Guarded([this] { switchEndpoint(false); }); }, Qt::QueuedConnection);
    connect(sessionMonitor_.get(), &SessionMonitor::loggingOff, this, &Application::logOff,
            Qt::QueuedConnection);
    // A second start without a command has no visible effect: the first instance simply goes
    // on running. A command runs from the event loop, after the notice has been read.
    connect(singleInstance_.get(), &SingleInstance::secondInstanceStarted, this, &Application::runCommand,
            Qt::QueuedConnection);
}

Application::~Application() {
    opener_->stopPolling();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opener_->clearPendingStudies();
    // The endpoint's requests reach the opener; they must be over before it goes.
    server_.reset();
}

Application::StartResult Application::start() {
    StartResult result = StartResult::Started;
    Guarded([&] { result = startServices(); });
    return result;
}

Application::StartResult Application::startServices() {
    userName_ = CurrentUserName();
    bool active = false;
    try {
        server_->start(kBrowserPort);
        active = server_->isListening();
    } catch (...) {
        active = false;
    }
    if (!active)
        return StartResult::PortTaken;
    sessionMonitor_->start();
    WriteAutostartEntry();
    return StartResult::Started;
}

void Application::switchEndpoint(bool on) {
    if (on)
        server_->start(kBrowserPort);
    else
        server_->stop();
}

void Application::logOff() {
    Guarded([this] { switchEndpoint(false); });
    quit();
}

void Application::quit() {
    QCoreApplication::quit();
}

void Application::runCommand(SingleInstance::Command command) {
    // Without a display the windows and the question could never be seen or answered.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    switch (command) {
    case SingleInstance::Command::ShowActivity:
        Guarded([this] { trayIcon_->showActivity(); });
        break;
    case SingleInstance::Command::OpenSettings:
        Guarded([this] { trayIcon_->openSettings(); });
        break;
    case SingleInstance::Command::AskToQuit:
        Guarded([this] { trayIcon_->askToQuit(); });
        break;
    case SingleInstance::Command::None:
        break;
    }
}
