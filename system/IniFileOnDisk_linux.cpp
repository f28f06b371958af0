// INI files on disk: read without blocking, replaced atomically, created whole or not at all.
#include "system/IniFileOnDisk.h"

#include "text/IniFile.h"

#include "core/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex& FileLock() {
    static std::mutex lock;
    return lock;
}

// Larger than any settings file this program writes by far; a bigger one is not read at all.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

enum class ReadResult { Missing, Read, Unusable };

// Reads path when it is a regular file (a symbolic link to one counts) of at most kMaxFileBytes.
// Anything else is not read: a FIFO, a device or a folder in its place must neither hold the
// caller nor flood it, so the file is opened without blocking and looked at before reading.
// st receives the status of the file read.
ReadResult ReadWholeFile(const std::string& path, std::string& text, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unusable;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return ReadResult::Unusable;
    }
    // One byte more than the file's size, so that one read normally tells the whole file came.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Unusable;
        }
        have += static_cast<std::size_t>(n);
        if (n == 0 || have == static_cast<std::size_t>(st.st_size))
            break;
        if (have == data.size()) { // it grew since fstat
            if (have > kMaxFileBytes) {
                ::close(fd);
                return ReadResult::Unusable;
            }
            data.resize(std::min(2 * data.size(), kMaxFileBytes + 1));
        }
    }
    ::close(fd);
    data.resize(have);
    text = std::move(data);
    return ReadResult::Read;
}

// The file a write must replace: a symbolic link is followed so that the link stays in place.
std::string WriteTarget(const std::string& path) {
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

bool WriteAll(int fd, std::string_view data) {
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

// Writes text to a new file beside target and renames it over target. False on any failure,
// with the new file removed and target untouched. existing is target's status when it exists.
bool ReplaceFile(const std::string& target, std::string_view text, const struct stat* existing) {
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
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = WriteAll(fd, text);
    if (ok && existing) {
        // Owner first: a change of owner may clear set-id bits that the mode then restores.
        if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
            (void)!::fchown(fd, existing->st_uid, existing->st_gid);
        ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    // The folder is not synced: after a power cut the rename may be lost, but then the old file
    // is still there whole, which is all that matters here.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// Root passes every access check, so a file with no write bit at all is read-only for all.
bool Writable(const std::string& path, const struct stat& st) {
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

bool WritableIfExists(const std::string& target, struct stat& st, bool& exists) {
    exists = ::stat(target.c_str(), &st) == 0;
    return !exists || Writable(target, st);
}

// Makes every missing folder of path (which ends in "/") with mode 0700, as the XDG rules ask
// for; folders that exist keep their modes. False when the last one is not there afterwards.
bool MakeFolders(const std::string& path) {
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

IniFileRead ReadIniFile(const std::string& path, std::string& text) {
    struct stat st {};
    switch (ReadWholeFile(path, text, st)) {
    case ReadResult::Missing:
        return IniFileRead::Missing;
    case ReadResult::Read:
        return IniFileRead::Read;
    case ReadResult::Unusable:
        break;
    }
    return IniFileRead::Unusable;
}

void CreateIniFileIfMissing(const std::string& path, const std::function<std::string()>& makeText) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    const std::string text = makeText();
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!MakeFolders(folder))
        return;
    // The text goes into a file of its own first and is then linked in under the final name,
    // which fails if that name exists: two creations at once (threads, or this user's instances
    // in two sessions) never replace each other's file, and nobody reads half a file.
    static std::atomic<unsigned> counter{0};
    const std::string base = path.substr(folder.size());
    const std::string temp =
        folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // A file system without hard links: a rename; only a file made in the instant between
        // the check and the rename could be replaced.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            ::rename(temp.c_str(), path.c_str());
    }
    ::unlink(temp.c_str());
}

void UpdateIniFile(const std::string& path, const std::function<std::string(std::string_view text)>& change) {
    // Most updates find the file in normal form already. That is settled without the lock, so
    // concurrent requests do not queue behind one another; renames keep every read whole.
    {
        std::string text;
        struct stat read {};
        if (ReadWholeFile(path, text, read) == ReadResult::Read && change(text) == text &&
            Writable(path, read))
            return;
    }

    std::lock_guard<std::mutex> guard(FileLock());

    const std::string target = WriteTarget(path);
    struct stat st {};
    bool exists = false;
    std::string text;
    const ReadResult read = ReadWholeFile(path, text, st);
    if (read == ReadResult::Unusable)
        text.clear();
    const std::string updated = change(text);
    const std::string failure = "Unable to write to " + path;
    if (read == ReadResult::Unusable)
        throw Exception(failure);

    if (!WritableIfExists(target, st, exists))
        throw Exception(failure);
    if (read == ReadResult::Read && updated == text)
        return;
    if (!ReplaceFile(target, updated, exists ? &st : nullptr))
        throw Exception(failure);
}
