#pragma once
// The process's termination signals as Qt signals on the main thread. The session manager ends a
// session's programs with SIGTERM (or SIGHUP when their terminal goes), which the program treats
// as the session logging off; SIGINT (Ctrl+C in a terminal) is a plain request to close. A broken
// pipe is ignored: it is the failed write's own error.

#include <QObject>

namespace System {

class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; at most one object per process. Until it exists the signals keep
    // their default action (they end the process).
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminateRequested(); // SIGTERM, SIGHUP
    void interruptRequested(); // SIGINT
};

} // namespace System
