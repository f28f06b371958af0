#pragma once
// One instance per user and login session, keyed by the executable's file name.

#include <QByteArray>
#include <QObject>
#include <cstddef>
#include <string>

class QSocketNotifier;

namespace System {

// claim() runs first in main(), before the application object exists (the application's name
// must be set by then: it names the guard's folder). The first instance holds the guard until it
// ends (also after a crash the guard is gone with the process); a second start passes a short
// notice to the first instance and is then to end with exit code 0. While a SingleInstance object
// exists in the first instance, each notice raises secondInstanceStarted() on the main thread.
// What a notice means is the program's business; the guard only carries it.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // The longest notice carried; a longer datagram is dropped whole, and so is an empty one.
    static constexpr std::size_t kMaxNoticeBytes = 16;

    // True in the first instance; false in a second start, which has told the first one and
    // passed notice on (cut to kMaxNoticeBytes). Any trouble with the guard's files counts as a
    // first instance: a start may be let through twice, but is never kept from running by someone
    // else's files. Later calls in the same process return the first call's answer.
    static bool claim(const std::string& notice);

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The private folder that holds the guard's lock and notice socket: "<runtimeDir>/<name>"
    // when the runtime folder is safe (ours or root's, not writable by others), else
    // "<tmpRoot>/<name>-<uid>", where name is the application's name in lower case. Made with mode
    // 0700 when missing; a folder that is not a real folder of ours closed to everyone else is
    // never used. When the one in tmpRoot is such a folder (another user made it first), one line
    // on standard error says so and "<cacheRoot>/<name>-<host name>" serves instead; an empty
    // cacheRoot stands for the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). Empty when no
    // safe folder can be had.
    static std::string folder(const char* runtimeDir, const std::string& tmpRoot = "/tmp",
                              const std::string& cacheRoot = {});

    // Where the first instance listens for notices of a second start; empty when this process
    // did not take the guard (or has not claimed it). Each notice is one datagram.
    static std::string noticeSocketPath();

signals:
    void secondInstanceStarted(const QByteArray& notice);

private:
    void readNotices();

    int noticeFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace System
