#pragma once
// One instance per user and login session, keyed by the executable's file name.

#include <QObject>
#include <string>

class QSocketNotifier;

// claim() runs first in main(), before Qt is up. The first instance holds the guard until it
// ends (also after a crash the guard is gone with the process); a second start tells the first
// instance, passing on what it was asked to do, and is then to end with exit code 0. While a
// SingleInstance object exists in the first instance, each such notice raises
// secondInstanceStarted() on the main thread.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // What a start asks the running instance to do; the tray menu's commands.
    enum class Command { None, ShowActivity, OpenSettings, AskToQuit };
    Q_ENUM(Command)

    // True in the first instance; false in a second start, which has told the first one and
    // passed on its command. Any trouble with the guard's files counts as a first instance: a
    // start may be let through twice, but is never kept from running by someone else's files.
    // Later calls in the same process return the first call's answer.
    static bool claim(Command command = Command::None);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The private folder that holds the guard's lock and notice socket: "<runtimeDir>/vestrak"
    // when the runtime folder is safe (ours or root's, not writable by others), else
    // "<tmpRoot>/vestrak-<uid>". Made with mode 0700 when missing; a folder that is not a real
    // folder of ours closed to everyone else is never used. When the one in tmpRoot is such a
    // folder (another user made it first), one line on standard error says so and
    // "<cacheRoot>/vestrak-<host name>" serves instead; an empty cacheRoot stands for the
    // user's cache folder ($XDG_CACHE_HOME, else ~/.cache). Empty when no safe folder can be had.
    static std::string folder(const char* runtimeDir, const std::string& tmpRoot = "/tmp",
                              const std::string& cacheRoot = {});

    // Where the first instance listens for notices of a second start; empty when this process
    // did not take the guard (or has not claimed it). Each notice is one datagram holding one
    // word: "start", "activity", "settings" or "quit" (Command in that order); anything else is
    // ignored.
    static std::string noticeSocketPath();

signals:
    void secondInstanceStarted(SingleInstance::Command command);

private:
    void readNotices();

    int noticeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};
