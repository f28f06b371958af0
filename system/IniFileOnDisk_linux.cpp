// INI files on disk: read without blocking, replaced atomically, created whole or not at all.
#include "system/IniFileOnDisk.h"

#include "text/IniFile.h"

#include "core/Exceptions.h"
#include "core/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace System {

namespace {

std::mutex& fileLock() {
    // The process-wide file lock: one read-modify-write of a settings file at a time among threads.
    static std::mutex lock;
    return lock;
}

// Larger than any settings file this program writes by far; a bigger one is not read at all.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

enum class ReadResult { Missing, Read, Unusable, NoDescriptors, BeingWritten, QuietWriter };
// How long a file must have been left alone before a writer that still has it open is taken to
// be done with it.
constexpr std::time_t kQuietSeconds = 2;

// Out of descriptors is the process's trouble, not the file's, and is told as such.
[[noreturn]] void throwNoDescriptors(const std::string& path) {
    throw Core::Exception("Out of file descriptors (the limit of open files is reached); " + path +
                          " could not be opened");
}

// A read lease on the file read: the kernel grants it only while nobody has the file open for
// writing, and a writer that opens it while the lease is held waits until the lease goes, so
// "still unopened" can be asked before the file is replaced. Without a lease (a file system or
// a file that does not allow one) nothing can be told, and the update goes on as before.
class WriterCheck final {
public:
    // Takes the lease on fd (a read-only descriptor of the file); false when a writer has the
    // file open.
    bool take(int fd) {
        // A breaking lease signals its holder; the default SIGIO would end the process, SIGURG is
        // ignored unless a handler is set.
        ::fcntl(fd, F_SETSIG, SIGURG);
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            fd_.reset(::dup(fd));
            if (!fd_)
                ::fcntl(fd, F_SETLEASE, F_UNLCK);
            return true;
        }
        return errno != EAGAIN;
    }
    // True unless a writer has opened the file since the lease was taken.
    bool unopened() const { return !fd_ || ::fcntl(fd_.get(), F_GETLEASE) == F_RDLCK; }
    // Whether a lease is held, so that unopened() can tell anything.
    bool leased() const { return static_cast<bool>(fd_); }

private:
    Core::FileDescriptor fd_; // closing the last descriptor of the lease ends it
};

// Reads path when it is a regular file (a symbolic link to one counts) of at most kMaxFileBytes.
// Anything else is not read: a FIFO, a device or a folder in its place must neither hold the
// caller nor flood it, so the file is opened without blocking and looked at before reading.
// st receives the status of the file read. With writers, a file that a writer has open (an editor
// that truncated it and is still writing) is not read: BeingWritten.
ReadResult readWholeFile(const std::string& path, std::string& text, struct stat& st,
                         WriterCheck* writers = nullptr) {
    Core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == EMFILE || errno == ENFILE)
            return ReadResult::NoDescriptors;
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unusable;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes)
        return ReadResult::Unusable;
    // A writer that has been quiet for a while (one that keeps a shared mapping, say) is not
    // waited for: the text is read, for its values, and still never written back.
    bool quietWriter = false;
    if (writers && !writers->take(fd.get())) {
        const auto quietSince = std::time(nullptr) - kQuietSeconds;
        if (st.st_mtime > quietSince || st.st_ctime > quietSince)
            return ReadResult::BeingWritten;
        quietWriter = true;
    }
    // One byte more than the file's size, so that one read normally tells the whole file came.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Unusable;
        have += static_cast<std::size_t>(n);
        if (n == 0 || have == static_cast<std::size_t>(st.st_size))
            break;
        if (have == data.size()) { // it grew since fstat
            if (have > kMaxFileBytes)
                return ReadResult::Unusable;
            data.resize(std::min(2 * data.size(), kMaxFileBytes + 1));
        }
    }
    data.resize(have);
    text = std::move(data);
    return quietWriter ? ReadResult::QuietWriter : ReadResult::Read;
}

// The file a write must replace: a symbolic link is followed so that the link stays in place.
std::string writeTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class Replaced { Yes, Failed, WriterCame };

// A writer that looked the file up just before it was exchanged reaches the lease within
// moments; this long after the exchange it has been seen.
constexpr auto kWriterReachesLease = std::chrono::milliseconds(2);

// Puts the new file (temp) in target's place by exchanging the two names, so that the file read
// is still at hand under temp: a writer that found it by its name before the exchange, and waits
// for the lease, is seen after the exchange and the old file put back for it, with its edit to
// come. Yes: exchanged, the old file removed. WriterCame: a writer came, the old file is back and
// the new one removed. Failed: the file system cannot exchange; nothing was changed.
Replaced exchangeIn(const std::string& temp, const std::string& target, const WriterCheck& writers) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return Replaced::Failed;
    std::this_thread::sleep_for(kWriterReachesLease);
    if (writers.unopened()) {
        ::unlink(temp.c_str()); // the old file
        return Replaced::Yes;
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        ::unlink(temp.c_str()); // ours
        return Replaced::WriterCame;
    }
    // Cannot put it back: the old file, which the writer is about to write to, stays beside
    // the new one under its temporary name rather than be lost.
    return Replaced::Yes;
}

// Writes text to a new file beside target and renames it over target. Failed on any failure,
// with the new file removed and target untouched; WriterCame likewise when a writer opened the
// file meanwhile (its bytes would go to the file replaced). existing is target's status when it
// exists.
Replaced replaceFile(const std::string& target, std::string_view text, const struct stat* existing,
                     const WriterCheck& writers) {
    // Atomic: threads that replace files at once each get a temporary name of their own.
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp =
            folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE))
            throwNoDescriptors(temp);
        if (fd < 0 && errno != EEXIST)
            return Replaced::Failed;
    }
    if (fd < 0)
        return Replaced::Failed;

    bool ok = writeAll(fd, text);
    if (ok && existing) {
        // Owner first: a change of owner may clear set-id bits that the mode then restores.
        if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
            (void)!::fchown(fd, existing->st_uid, existing->st_gid);
        ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const bool alone = writers.unopened();
    if (ok && alone && writers.leased()) {
        switch (exchangeIn(temp, target, writers)) {
        case Replaced::Yes:
            return Replaced::Yes;
        case Replaced::WriterCame:
            return Replaced::WriterCame;
        case Replaced::Failed:
            break; // no exchange on this file system: renamed over, as below
        }
    }
    // Asked last: a writer that opens the file from here on waits for the lease, which ends only
    // after the rename, and then writes to the file replaced; the moment is a few instructions.
    ok = ok && alone && ::rename(temp.c_str(), target.c_str()) == 0;
    // The folder is not synced: after a power cut the rename may be lost, but then the old file
    // is still there whole, which is all that matters here.
    if (!ok)
        ::unlink(temp.c_str());
    return ok ? Replaced::Yes : alone ? Replaced::Failed : Replaced::WriterCame;
}

// Root passes every access check, so a file with no write bit at all is read-only for all.
bool writable(const std::string& path, const struct stat& st) {
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

bool writableIfExists(const std::string& target, struct stat& st, bool& exists) {
    exists = ::stat(target.c_str(), &st) == 0;
    return !exists || writable(target, st);
}

// Makes every missing folder of path (which ends in "/") with mode 0700, as the XDG rules ask
// for; folders that exist keep their modes. False when the last one is not there afterwards.
bool makeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) == 0)
            ::chmod(folder.c_str(), 0700); // whatever the umask
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

IniFileRead readIniFile(const std::string& path, std::string& text) {
    struct stat st {};
    switch (readWholeFile(path, text, st)) {
    case ReadResult::Missing:
        return IniFileRead::Missing;
    case ReadResult::Read:
    case ReadResult::QuietWriter:
        return IniFileRead::Read;
    case ReadResult::Unusable:
    case ReadResult::NoDescriptors:
    case ReadResult::BeingWritten:
        break;
    }
    return IniFileRead::Unusable;
}

void createIniFileIfMissing(const std::string& path, const std::function<std::string()>& makeText) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    const std::string text = makeText();
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!makeFolders(folder))
        return;
    // The text goes into a file of its own first and is then linked in under the final name,
    // which fails if that name exists: two creations at once (threads, or this user's instances
    // in two sessions) never replace each other's file, and nobody reads half a file. Atomic:
    // threads that create at once each get a temporary name of their own.
    static std::atomic<unsigned> counter{0};
    const std::string base = path.substr(folder.size());
    const std::string temp =
        folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // A file system without hard links: a rename; only a file made in the instant between
        // the check and the rename could be replaced.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            ::rename(temp.c_str(), path.c_str());
    }
    ::unlink(temp.c_str());
}

bool updateIniFile(const std::string& path, const std::function<std::string(std::string_view text)>& change,
                   IniFileWriters writers) {
    const bool deferToWriters = writers == IniFileWriters::Defer;
    // Most updates find the file in normal form already. That is settled without the lock, so
    // concurrent requests do not queue behind one another; renames keep every read whole.
    {
        std::string text;
        struct stat read {};
        WriterCheck check;
        const ReadResult result = readWholeFile(path, text, read, deferToWriters ? &check : nullptr);
        if (result == ReadResult::BeingWritten)
            return false;
        if (result == ReadResult::NoDescriptors)
            throwNoDescriptors(path);
        if (result == ReadResult::QuietWriter) {
            change(text);
            return false;
        }
        if (result == ReadResult::Read && change(text) == text && writable(path, read))
            return true;
    }

    std::lock_guard<std::mutex> guard(fileLock());

    const std::string target = writeTarget(path);
    struct stat st {};
    bool exists = false;
    std::string text;
    WriterCheck check;
    const ReadResult read = readWholeFile(path, text, st, deferToWriters ? &check : nullptr);
    if (read == ReadResult::BeingWritten)
        return false;
    if (read == ReadResult::NoDescriptors)
        throwNoDescriptors(path);
    if (read == ReadResult::QuietWriter) {
        change(text);
        return false;
    }
    if (read == ReadResult::Unusable)
        text.clear();
    const std::string updated = change(text);
    const std::string failure = "Unable to write to " + path;
    if (read == ReadResult::Unusable)
        throw Core::Exception(failure);

    if (!writableIfExists(target, st, exists))
        throw Core::Exception(failure);
    if (read == ReadResult::Read && updated == text)
        return true;
    switch (replaceFile(target, updated, exists ? &st : nullptr, check)) {
    case Replaced::Yes:
        return true;
    case Replaced::WriterCame:
        return false;
    case Replaced::Failed:
        break;
    }
    throw Core::Exception(failure);
}

} // namespace System
