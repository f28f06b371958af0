#include "app/Application.h"

#include "app/ActivityWindow.h"
#include "system/Autostart.h"
#include "rules/BrowserEndpoint.h"
#include "widgets/ErrorBox.h"
#include "http/DispatcherRegistration.h"
#include "http/Server.h"
#include "peer/PeerOwner.h"
#include "system/SessionMonitor.h"
#include "app/Settings.h"
#include "app/SettingsDialog.h"
#include "system/SingleInstance.h"
#include "app/StudyOpener.h"
#include "app/TrayIcon.h"
#include "app/SettingsWatch.h"
#include "core/LocalTime.h"
#include "system/Executable.h"
#include "system/UserAccount.h"

#include "core/Exceptions.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace App {

namespace {
constexpr std::uint16_t kBrowserPort = 3000;
// The endpoint's answers name the program in their "Server" line.
constexpr const char* kServerName = "Vestrak";

// A dispatcher made by the service manager (vestrak-dispatch.socket) owns the browser port on a
// machine that several users share. The variable moves it for tests; whatever it names must still
// be root's, in a folder only root may write, so it can only point at another dispatcher that root
// set up.
constexpr const char* kDispatchSocket = "/run/vestrak/dispatch";
constexpr const char* kDispatchSocketVariable = "VESTRAK_DISPATCH_SOCKET";
constexpr std::uint32_t kDispatcherOwner = 0;

std::string dispatchSocketPath() {
    const char* path = std::getenv(kDispatchSocketVariable);
    return path && *path ? path : kDispatchSocket;
}

// Loopback alone does not tell users apart on a shared machine: only connections whose other end
// belongs to our own user are served. A peer whose owner cannot be found counts as another user.
// The overflow uid stands for every user the kernel cannot name here, so it tells no one apart.
bool peerIsOurUser(const Peer::NetworkEndpoint& local, const Peer::NetworkEndpoint& peer) {
    const std::optional<std::uint32_t> owner =
        Peer::peerSocketOwner(Peer::TcpConnectionEnds(local, peer));
    return owner && *owner == Peer::processUserId() && *owner != Peer::overflowUserId();
}

// Why the browser port cannot serve this user, when another user's program holds it, or one
// whose owner cannot be found (a socket bound without listening is in no table); empty when a
// program of ours holds it (our instance in another session), which is then left to serve.
std::string portHeldMessage(std::uint16_t port) {
    const std::vector<std::uint32_t> owners = Peer::listeningSocketOwners(port);
    const std::uint32_t self = Peer::processUserId();
    const auto other = std::find_if(owners.begin(), owners.end(), [self](std::uint32_t uid) {
        return uid != self || uid == Peer::overflowUserId();
    });
    const std::string tail = "; studies cannot be opened";
    if (other != owners.end())
        return "Port " + std::to_string(port) + " is held by user " + System::nameOfUser(*other) + " (uid " +
               std::to_string(*other) + ")" + tail;
    if (owners.empty())
        return "Port " + std::to_string(port) + " is held by an unknown user" + tail;
    return {};
}

// Said once per start when our own user's program holds the IPv6 loopback at the port and the
// endpoint serves IPv4 alone.
void reportLoopbackV6Holder(const Http::Server& server, std::uint16_t port) {
    if (const std::optional<std::uint32_t> uid = server.loopbackV6Holder())
        Widgets::writeErrorLine("[::1]:" + std::to_string(port) + " is held by user " +
                                System::nameOfUser(*uid) + " (uid " + std::to_string(*uid) +
                                "); serving on IPv4 only");
}

// The endpoint's failure to bind a port that something else holds.
bool isTakenPort(const std::exception& e) {
    return std::string(e.what()) == "Could not bind socket. Address and port are already in use.";
}

// Running as the overflow uid, the program cannot tell its own user's connections from anyone
// else's: the user namespace it was started in maps no user ids.
std::string unmappedUserMessage() {
    const std::uint32_t uid = Peer::processUserId();
    if (uid != Peer::overflowUserId())
        return {};
    return "Running as the overflow user id " + std::to_string(uid) +
           " (a user namespace without an id map), connections cannot be told apart; studies cannot be "
           "opened";
}

// Besides the settings file: the one beside the executable (whether that folder may be written
// decides where the settings live) and the local zone's files (the answer's date).
std::vector<std::string> filesTheAnswerDependsOn() {
    std::vector<std::string> files = Core::localZoneFiles();
    try {
        files.push_back(System::executableFolder() + "Vestrak.ini");
    } catch (const std::exception&) {
    }
    return files;
}
} // namespace

Application::Application()
    : settings_(std::make_unique<SettingsWatch>(
          settingsFilePath,
          // The answer's date follows the local zone: it is loaded again with the settings.
          [](const std::string& path, SettingsInEffect& inEffect) {
              Core::reloadLocalZone();
              return loadSettingsSnapshot(path, inEffect);
          },
          filesTheAnswerDependsOn())),
      // A run takes the settings in effect, as the last request left them: it never reads the file.
      opener_(std::make_unique<StudyOpener>(Rules::httpViewerLink(),
                                            [settings = settings_.get()] { return settings->inEffect(); })),
      endpoint_(std::make_unique<Rules::BrowserEndpoint>(
          [settings = settings_.get()] { return settings->load(); },
          [settings = settings_.get()] { return settings->inEffect(); },
          [opener = opener_.get()](const std::string& uid, bool open) {
              opener->setCurrentStudyUid(uid);
              if (open)
                  opener->requestOpen();
          },
          // A page decides how often this happens: a line, never a box.
          [](const std::string& message) { Widgets::writeErrorLine(message); })),
      server_(std::make_unique<Http::Server>(
          [endpoint = endpoint_.get()](const Http::Request& request) { return endpoint->handle(request); },
          kServerName)),
      registration_(std::make_unique<Http::DispatcherRegistration>(
          dispatchSocketPath(), kDispatcherOwner,
          // Received on the server's own I/O threads; every connection handed over passes the
          // same peer checks as one accepted there.
          [server = server_.get()](Core::FileDescriptor registration) {
              server->receiveHandedOver(std::move(registration));
          },
          // Acted on from the event loop, as a session change is.
          [this] {
              QMetaObject::invokeMethod(
                  this, [this] { Widgets::guarded([this] { dispatcherGone(); }); }, Qt::QueuedConnection);
          })),
      settingsDialog_(std::make_unique<SettingsDialog>()),
      activityWindow_(std::make_unique<ActivityWindow>(opener_->pendingStudies())),
      trayIcon_(std::make_unique<TrayIcon>(activityWindow_.get(), settingsDialog_.get())),
      singleInstance_(std::make_unique<System::SingleInstance>()),
      sessionMonitor_(std::make_unique<System::SessionMonitor>()) {
    server_->setConnectionFilter(peerIsOurUser);
    // What the dialog reads is in effect for the program too, as what a request reads.
    settingsDialog_->setSettingsInEffect(&settings_->settingsInEffect());
    connect(trayIcon_.get(), &TrayIcon::quitConfirmed, this, &Application::quit);
    // Session changes are acted on from the event loop, one at a time, after the bus message
    // that carried them has been dealt with.
    connect(
        sessionMonitor_.get(), &System::SessionMonitor::sessionActivated, this,
        [this] { Widgets::guarded([this] { switchEndpoint(true); }); }, Qt::QueuedConnection);
    connect(
        sessionMonitor_.get(), &System::SessionMonitor::sessionDeactivated, this,
        [this] { Widgets::guarded([this] { switchEndpoint(false); }); }, Qt::QueuedConnection);
    connect(sessionMonitor_.get(), &System::SessionMonitor::loggingOff, this, &Application::logOff,
            Qt::QueuedConnection);
    // A second start without a command has no visible effect: the first instance simply goes
    // on running. A command runs from the event loop, after the notice has been read.
    connect(
        singleInstance_.get(), &System::SingleInstance::secondInstanceStarted, this,
        [this](const QByteArray& notice) {
            if (const std::optional<InstanceCommand> command = commandOfNotice(notice.toStdString()))
                runCommand(*command);
        },
        Qt::QueuedConnection);
}

Application::~Application() {
    // No wait for a conversation in progress: the opener cancels its viewer calls when it goes.
    opener_->stopPolling();
    opener_->clearPendingStudies();
    // The endpoint's requests reach the opener; they must be over before it goes.
    registration_.reset();
    server_.reset();
}

Application::StartResult Application::start() {
    StartResult result = StartResult::Started;
    Widgets::guarded([&] { result = startServices(); });
    return result;
}

Application::StartResult Application::startServices() {
    if (const std::string refusal = unmappedUserMessage(); !refusal.empty()) {
        Widgets::showErrorBox(refusal);
        return StartResult::Refused;
    }
    // Start-up goes no further without the user the program runs for.
    System::currentUserName();
    bool registered = false;
    try {
        registered = startRegistered();
    } catch (const Core::Exception& e) {
        Widgets::showErrorBox(e.message());
        return StartResult::Refused;
    }
    if (registered) {
        sessionMonitor_->start();
        System::writeAutostartEntry();
        return StartResult::Started;
    }
    bool active = false;
    bool taken = false;
    try {
        server_->start(kBrowserPort);
        active = server_->isListening();
        reportLoopbackV6Holder(*server_, kBrowserPort);
    } catch (const std::exception& e) {
        taken = isTakenPort(e);
    } catch (...) {
    }
    if (!active) {
        const std::string held = taken ? portHeldMessage(kBrowserPort) : std::string();
        if (held.empty())
            return StartResult::PortTaken;
        Widgets::showErrorBox(held);
        return StartResult::Refused;
    }
    sessionMonitor_->start();
    System::writeAutostartEntry();
    return StartResult::Started;
}

bool Application::startRegistered() {
    const std::string path = dispatchSocketPath();
    if (!Http::DispatcherRegistration::socketExists(path))
        return false;
    if (const std::string reason = Http::DispatcherRegistration::untrustedReason(path, kDispatcherOwner);
        !reason.empty())
        throw Core::Exception(reason + "; studies cannot be opened");
    server_->startWithoutListening();
    registration_->start();
    return true;
}

void Application::switchEndpoint(bool on) {
    if (!on) {
        registration_->stop();
        server_->stop();
        return;
    }
    if (startRegistered())
        return;
    try {
        server_->start(kBrowserPort);
        reportLoopbackV6Holder(*server_, kBrowserPort);
    } catch (const std::exception& e) {
        // Another user's program took the port while it was free: say whose it is.
        if (std::string held = isTakenPort(e) ? portHeldMessage(kBrowserPort) : std::string(); !held.empty())
            throw Core::Exception(held);
        throw;
    }
}

void Application::dispatcherGone() {
    // The session went inactive meanwhile: the endpoint is off, and stays off.
    if (!registration_->isStarted())
        return;
    Widgets::writeErrorLine("The dispatcher of port " + std::to_string(kBrowserPort) +
                            " has been taken away; listening on the port itself");
    switchEndpoint(false);
    switchEndpoint(true);
}

void Application::logOff() {
    Widgets::guarded([this] { switchEndpoint(false); });
    quit();
}

void Application::quit() {
    QCoreApplication::quit();
}

void Application::runCommand(InstanceCommand command) {
    // Without a display the windows and the question could never be seen or answered.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    switch (command) {
    case InstanceCommand::ShowActivity:
        Widgets::guarded([this] { trayIcon_->showActivity(); });
        break;
    case InstanceCommand::OpenSettings:
        Widgets::guarded([this] { trayIcon_->openSettings(); });
        break;
    case InstanceCommand::AskToQuit:
        Widgets::guarded([this] { trayIcon_->askToQuit(); });
        break;
    case InstanceCommand::None:
        break;
    }
}

} // namespace App
