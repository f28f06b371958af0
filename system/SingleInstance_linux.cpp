// The guard on Linux: a flock on a file in a private folder of the user's runtime folder, keyed by
// login session and executable name, and a Unix datagram socket beside it to which second starts
// send their notice. Only the user can reach the socket (the folder is closed to everyone else);
// a notice is one short datagram, so reading one never waits and never needs more than a few bytes.
#include "system/SingleInstance.h"

#include "system/Executable.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace System {

namespace {
bool g_claimed = false;
bool g_firstInstance = true;
std::string g_socketPath; // set once this process holds the lock
// The lock stays held until the process ends; the kernel drops it then, also after a crash.
int g_lockFd = -1;
// Bound as soon as the lock is held, so notices sent while the first instance is still starting
// wait in the socket until a SingleInstance object takes it over.
int g_noticeFd = -1;

// Notices read per wake-up, so that a flood cannot hold up the event loop; the rest wait.
constexpr int kNoticesPerWakeUp = 32;

// The guard's folder is named after the program (its application name in lower case); one that
// set no usable name shares a generic one.
std::string programFolderName() {
    std::string name = QCoreApplication::applicationName().toLower().toStdString();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        name = "instance";
    return name;
}

// A folder others cannot rename or replace entries in: ours or root's, and not writable by
// anyone else unless sticky (as /tmp is).
bool isSafeParent(const std::string& path) {
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// "<parent>/<name>", made 0700 when missing; empty unless it is a real folder (no symbolic
// link) of ours that no one else can enter.
std::string privateFolder(const std::string& parent, const std::string& name) {
    if (!isSafeParent(parent))
        return {};
    const std::string path = parent + "/" + name;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return path;
}

// $XDG_CACHE_HOME when absolute, else "<home>/.cache"; empty without an absolute home.
std::string userCacheFolder() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    const char* home = std::getenv("HOME");
    std::string folder = home != nullptr && home[0] == '/' ? home : "";
    if (folder.empty()) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
            folder = found->pw_dir;
    }
    return folder.empty() ? folder : folder + "/.cache";
}

// A home folder may be shared by several machines: each keeps its own guard.
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return "localhost";
    return name;
}

// The login session this process belongs to, as the session manager names it; the kernel's
// audit session when the environment does not say; empty when neither is known.
std::string loginSessionKey() {
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0')
        return id;
    std::ifstream in("/proc/self/sessionid");
    std::string audit;
    if (in >> audit && audit != "4294967295")
        return "audit:" + audit;
    return {};
}

// File names carry any bytes and may be long; a hash keeps the socket path short and safe.
std::string guardFileBase(const std::string& instanceName, const std::string& session) {
    QByteArray key = QByteArray::fromStdString(session);
    key.append('\0');
    key.append(QByteArray::fromStdString(instanceName));
    return QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32).toStdString();
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Tells the first instance about this start. Never waits: a first instance that is gone, or
// whose socket is full, simply misses the notice.
void announceSecondRun(const std::string& socketPath, std::string_view notice) {
    sockaddr_un addr;
    if (!fillAddress(socketPath, addr))
        return;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    notice = notice.substr(0, SingleInstance::kMaxNoticeBytes);
    [[maybe_unused]] ssize_t n = ::sendto(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                          reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

// The socket at path, bound afresh; -1 when that fails. Only the lock holder calls this, so a
// socket file left by a killed first instance is its to replace.
int bindNoticeSocket(const std::string& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

std::string SingleInstance::folder(const char* runtimeDir, const std::string& tmpRoot,
                                   const std::string& cacheRoot) {
    if (runtimeDir != nullptr && *runtimeDir != '\0') {
        std::string folder = privateFolder(runtimeDir, programFolderName());
        if (!folder.empty())
            return folder;
    }
    const std::string shared = tmpRoot + "/" + programFolderName() + "-" + std::to_string(::geteuid());
    if (std::string folder = privateFolder(tmpRoot, programFolderName() + "-" + std::to_string(::geteuid()));
        !folder.empty())
        return folder;
    // Anyone may make that name first in a shared folder: theirs is never ours to use. The
    // user's own cache folder serves instead, where nobody else can make anything.
    const std::string cache = cacheRoot.empty() ? userCacheFolder() : cacheRoot;
    if (cache.empty())
        return {};
    ::mkdir(cache.c_str(), 0700);
    const std::string fallback = privateFolder(cache, programFolderName() + "-" + hostName());
    std::fprintf(stderr, "%s: %s is not a private folder of this user; %s%s\n",
                 QCoreApplication::applicationName().toLocal8Bit().constData(), shared.c_str(),
                 fallback.empty() ? "running without the single-instance guard" : "using ",
                 fallback.c_str());
    return fallback;
}

std::string SingleInstance::noticeSocketPath() {
    return g_socketPath;
}

bool SingleInstance::claim(const std::string& notice) {
    if (g_claimed)
        return g_firstInstance;
    g_claimed = true;

    std::string exe;
    try {
        exe = executablePath();
    } catch (const std::exception&) {
        return true;
    }
    const std::string instanceName = exe.substr(exe.rfind('/') + 1);

    const std::string guardFolder = folder(std::getenv("XDG_RUNTIME_DIR"));
    if (guardFolder.empty())
        return true;
    const std::string base = guardFolder + "/" + guardFileBase(instanceName, loginSessionKey());
    const int fd = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        g_lockFd = fd;
        g_socketPath = base + ".sock";
        g_noticeFd = bindNoticeSocket(g_socketPath);
        return true;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK)
        return true;

    announceSecondRun(base + ".sock", notice);
    g_firstInstance = false;
    return false;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {
    if (g_socketPath.empty())
        return;
    // The socket bound by claim(), or a new one when an earlier object has closed it.
    noticeFd_ = g_noticeFd >= 0 ? std::exchange(g_noticeFd, -1) : bindNoticeSocket(g_socketPath);
    if (noticeFd_ < 0)
        return;
    notifier_ = new QSocketNotifier(noticeFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readNotices(); });
}

SingleInstance::~SingleInstance() {
    if (noticeFd_ < 0)
        return;
    delete notifier_;
    ::close(noticeFd_);
    ::unlink(g_socketPath.c_str());
}

void SingleInstance::readNotices() {
    for (int i = 0; i < kNoticesPerWakeUp; ++i) {
        char text[kMaxNoticeBytes];
        // MSG_TRUNC: the datagram's full length, so a longer one is recognised and dropped whole.
        const ssize_t n = ::recv(noticeFd_, text, sizeof text, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0)
            return;
        if (n == 0 || static_cast<std::size_t>(n) > sizeof text)
            continue;
        emit secondInstanceStarted(QByteArray(text, static_cast<int>(n)));
    }
}

} // namespace System
