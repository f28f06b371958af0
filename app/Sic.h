#pragma once
// One instance per user and login session, keyed by the executable's file name.

#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

// Runs first in main(). Returns in the first instance; in a second start it tells the first
// instance and ends the process with exit code 0.
void CheckSingleInstance();

// Sits on the main form and raises OnSecondRun when a second start has announced itself.
class TSingleInstance final : public QObject {
    Q_OBJECT
public:
    explicit TSingleInstance(QObject* owner);
    ~TSingleInstance() override;

    std::function<void(TSingleInstance* sender)> OnSecondRun;

private:
    void AcceptNotices();

    int listenFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// The private folder that holds the guard's lock and notice socket: "<runtimeDir>/vestrak" when
// the runtime folder is safe (ours or root's, not writable by others), else
// "<tmpRoot>/vestrak-<uid>". Made with mode 0700 when missing; a folder that is not a real
// folder of ours closed to everyone else is refused. Empty when no safe folder can be had: the
// guard then lets every start run rather than be blocked by someone else's files.
std::string SingleInstanceFolder(const char* runtimeDir, const std::string& tmpRoot = "/tmp");

// Where the first instance listens for notices of a second start; empty when this process did
// not take the guard (or has not run CheckSingleInstance).
std::string SingleInstanceSocketPath();
