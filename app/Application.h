#pragma once
// The running program: wires the browser endpoint, the study opener, the tray icon, the two
// windows, the single-instance notices and the session changes, and decides when it all ends.

#include "app/InstanceCommand.h"

#include <QObject>
#include <memory>
#include <string>

namespace Rules {
class BrowserEndpoint;
}
namespace Http {
class DispatcherRegistration;
}
namespace Http {
class Server;
}
namespace System {
class SessionMonitor;
}
namespace System {
class SingleInstance;
}

namespace App {

class ActivityWindow;
class SettingsDialog;
class StudyOpener;
class TrayIcon;
class SettingsWatch;

class Application final : public QObject {
    Q_OBJECT
public:
    // Makes the parts; nothing listens and nothing is written yet.
    Application();
    // Stops the endpoint (and waits for its requests) before the parts it feeds go.
    ~Application() override;

    enum class StartResult {
        Started,
        PortTaken, // another program of ours holds the browser port: the program is to end, silently
        Refused,   // studies cannot be opened (the port is another user's, or users cannot be told
                   // apart); said in the error box, and the program is to end with status 1
    };
    // Start-up: the user's name, the browser endpoint on port 3000, the session changes and the
    // autostart entry, in that order. A failure other than a taken port is shown in the error
    // box and ends start-up there; the program then runs on without what was left out.
    StartResult start();

public slots:
    // The session is ending (or the process was asked to terminate): the endpoint stops and the
    // program ends.
    void logOff();
    // Ends the program through the normal shutdown.
    void quit();
    // Does what the tray menu's item does: shows the activity window, opens the settings
    // dialog, or asks whether to close. None does nothing, and so does every command without a
    // display. Call it from the event loop (it may run a modal loop), never from inside another
    // handler's work.
    void runCommand(InstanceCommand command);

private:
    StartResult startServices();
    void switchEndpoint(bool on);
    // Where a dispatcher owns the browser port: registers with it instead of listening. False
    // when there is none; raises when its socket cannot be trusted.
    bool startRegistered();
    // The dispatcher's socket is gone for good: listens on the browser port itself, as without it.
    void dispatcherGone();

    std::unique_ptr<SettingsWatch> settings_;
    std::unique_ptr<StudyOpener> opener_;
    std::unique_ptr<Rules::BrowserEndpoint> endpoint_;
    std::unique_ptr<Http::Server> server_;
    std::unique_ptr<Http::DispatcherRegistration> registration_; // hands its connections to server_
    std::unique_ptr<SettingsDialog> settingsDialog_;
    std::unique_ptr<ActivityWindow> activityWindow_;
    std::unique_ptr<TrayIcon> trayIcon_;
    std::unique_ptr<System::SingleInstance> singleInstance_;
    std::unique_ptr<System::SessionMonitor> sessionMonitor_;
};

} // namespace App
