#pragma once
// Follows the login session this process runs in and reports its changes as Qt signals on the
// main thread, once per change.

#include <QObject>

namespace System {

class SessionMonitor final : public QObject {
    Q_OBJECT
public:
    explicit SessionMonitor(QObject* parent = nullptr);
    ~SessionMonitor() override;

    // Subscribes to the changes of this process's own session. False, and no signal ever, when
    // the session service cannot be reached or does not know the session.
    bool start();

signals:
    // The session became the active one on its seat again (the user came back to it).
    void sessionActivated();
    // The session stopped being the active one (another user took the screen).
    void sessionDeactivated();
    // The session is ending.
    void loggingOff();
};

} // namespace System
