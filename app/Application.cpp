#include "app/Application.h"

#include "app/ActivityWindow.h"
#include "system/Autostart.h"
#include "app/BrowserEndpoint.h"
#include "widgets/ErrorBox.h"
#include "net/DispatcherRegistration.h"
#include "net/HttpServer.h"
#include "net/PeerOwner.h"
#include "system/SessionMonitor.h"
#include "app/Settings.h"
#include "app/SettingsDialog.h"
#include "system/SingleInstance.h"
#include "app/StudyOpener.h"
#include "app/TrayIcon.h"
#include "app/WatchedSettings.h"
#include "core/LocalTime.h"
#include "system/Executable.h"
#include "system/UserAccount.h"

#include "core/Exceptions.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <vector>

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

std::string DispatchSocketPath() {
    const char* path = std::getenv(kDispatchSocketVariable);
    return path && *path ? path : kDispatchSocket;
}

// Loopback alone does not tell users apart on a shared machine: only connections whose other end
// belongs to our own user are served. A peer whose owner cannot be found counts as another user.
// The overflow uid stands for every user the kernel cannot name here, so it tells no one apart.
bool PeerIsOurUser(const NetworkEndpoint& local, const NetworkEndpoint& peer) {
    const std::optional<std::uint32_t> owner =
        PeerSocketOwner({local.AddressText(), local.Port, peer.AddressText(), peer.Port});
    return owner && *owner == ProcessUserId() && *owner != OverflowUserId();
}

// Why the browser port cannot serve this user, when another user's program holds it, or one
// whose owner cannot be found (a socket bound without listening is in no table); empty when a
// program of ours holds it (our instance in another session), which is then left to serve.
std::string PortHeldMessage(std::uint16_t port) {
    const std::vector<std::uint32_t> owners = ListeningSocketOwners(port);
    const std::uint32_t self = ProcessUserId();
    const auto other = std::find_if(owners.begin(), owners.end(), [self](std::uint32_t uid) {
        return uid != self || uid == OverflowUserId();
    });
    const std::string tail = "; studies cannot be opened";
    if (other != owners.end())
        return "Port " + std::to_string(port) + " is held by user " + NameOfUser(*other) + " (uid " +
               std::to_string(*other) + ")" + tail;
    if (owners.empty())
        return "Port " + std::to_string(port) + " is held by an unknown user" + tail;
    return {};
}

// Said once per start when our own user's program holds the IPv6 loopback at the port and the
// endpoint serves IPv4 alone.
void ReportLoopbackV6Holder(const HttpServer& server, std::uint16_t port) {
    if (const std::optional<std::uint32_t> uid = server.loopbackV6Holder())
        WriteErrorLine("[::1]:" + std::to_string(port) + " is held by user " + NameOfUser(*uid) + " (uid " +
                       std::to_string(*uid) + "); serving on IPv4 only");
}

// The endpoint's failure to bind a port that something else holds.
bool IsTakenPort(const std::exception& e) {
    return std::string(e.what()) == "Could not bind socket. Address and port are already in use.";
}

// Running as the overflow uid, the program cannot tell its own user's connections from anyone
// else's: the user namespace it was started in maps no user ids.
std::string UnmappedUserMessage() {
    const std::uint32_t uid = ProcessUserId();
    if (uid != OverflowUserId())
        return {};
    return "Running as the overflow user id " + std::to_string(uid) +
           " (a user namespace without an id map), connections cannot be told apart; studies cannot be opened";
}

// Besides the settings file: the one beside the executable (whether that folder may be written
// decides where the settings live) and the local zone's files (the answer's date).
std::vector<std::string> FilesTheAnswerDependsOn() {
    std::vector<std::string> files = LocalZoneFiles();
    try {
        files.push_back(ExecutableFolder() + "Vestrak.ini");
    } catch (const std::exception&) {
    }
    return files;
}
} // namespace

Application::Application()
    : settings_(std::make_unique<WatchedSettings>(
          SettingsFilePath,
          // The answer's date follows the local zone: it is loaded again with the settings.
          [](const std::string& path) {
              ReloadLocalZone();
              return LoadSettingsFrom(path);
          },
          FilesTheAnswerDependsOn())),
      opener_(std::make_unique<StudyOpener>()),
      endpoint_(std::make_unique<BrowserEndpoint>(
          [settings = settings_.get()] { return settings->load(); }, CurrentSettings,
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
      registration_(std::make_unique<DispatcherRegistration>(
          DispatchSocketPath(), kDispatcherOwner,
          // Received on the server's own I/O threads; every connection handed over passes the
          // same peer checks as one accepted there.
          [server = server_.get()](FileDescriptor registration) {
              server->receiveHandedOver(std::move(registration));
          })),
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
        sessionMonitor_.get(), &SessionMonitor::sessionActivated, this,
        [this] { Guarded([this] { switchEndpoint(true); }); }, Qt::QueuedConnection);
    connect(
        sessionMonitor_.get(), &SessionMonitor::sessionDeactivated, this,
        [this] { Guarded([this] { switchEndpoint(false); }); }, Qt::QueuedConnection);
    connect(sessionMonitor_.get(), &SessionMonitor::loggingOff, this, &Application::logOff,
            Qt::QueuedConnection);
    // A second start without a command has no visible effect: the first instance simply goes
    // on running. A command runs from the event loop, after the notice has been read.
    connect(
        singleInstance_.get(), &SingleInstance::secondInstanceStarted, this,
        [this](const QByteArray& notice) {
            if (const std::optional<InstanceCommand> command = CommandOfNotice(notice.toStdString()))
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
    Guarded([&] { result = startServices(); });
    return result;
}

Application::StartResult Application::startServices() {
    if (const std::string refusal = UnmappedUserMessage(); !refusal.empty()) {
        ShowErrorBox(refusal);
        return StartResult::Refused;
    }
    // Start-up goes no further without the user the program runs for.
    CurrentUserName();
    bool registered = false;
    try {
        registered = startRegistered();
    } catch (const Exception& e) {
        ShowErrorBox(e.Message());
        return StartResult::Refused;
    }
    if (registered) {
        sessionMonitor_->start();
        WriteAutostartEntry();
        return StartResult::Started;
    }
    bool active = false;
    bool taken = false;
    try {
        server_->start(kBrowserPort);
        active = server_->isListening();
        ReportLoopbackV6Holder(*server_, kBrowserPort);
    } catch (const std::exception& e) {
        taken = IsTakenPort(e);
    } catch (...) {
    }
    if (!active) {
        const std::string held = taken ? PortHeldMessage(kBrowserPort) : std::string();
        if (held.empty())
            return StartResult::PortTaken;
        ShowErrorBox(held);
        return StartResult::Refused;
    }
    sessionMonitor_->start();
    WriteAutostartEntry();
    return StartResult::Started;
}

bool Application::startRegistered() {
    const std::string path = DispatchSocketPath();
    if (!DispatcherRegistration::SocketExists(path))
        return false;
    if (const std::string reason = DispatcherRegistration::UntrustedReason(path, kDispatcherOwner); !reason.empty())
        throw Exception(reason + "; studies cannot be opened");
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
        ReportLoopbackV6Holder(*server_, kBrowserPort);
    } catch (const std::exception& e) {
        // Another user's program took the port while it was free: say whose it is.
        if (std::string held = IsTakenPort(e) ? PortHeldMessage(kBrowserPort) : std::string(); !held.empty())
            throw Exception(held);
        throw;
    }
}

void Application::logOff() {
    Guarded([this] { switchEndpoint(false); });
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
        Guarded([this] { trayIcon_->showActivity(); });
        break;
    case InstanceCommand::OpenSettings:
        Guarded([this] { trayIcon_->openSettings(); });
        break;
    case InstanceCommand::AskToQuit:
        Guarded([this] { trayIcon_->askToQuit(); });
        break;
    case InstanceCommand::None:
        break;
    }
}
