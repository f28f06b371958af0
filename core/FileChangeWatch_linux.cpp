// The change watch on Linux: inotify. Every folder on the way to each path is watched for the
// next component being created, removed, renamed or changed in its permissions, and the file
// itself (through links) for writes and attribute changes; a watch on a link's target and its
// folders is added the same way. Writes to other files in the folders raise no event at all.
// Mounts and writes through shared mappings raise none either: the first path's statx tells them.
#include "core/FileChangeWatch.h"

#include "core/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <linux/magic.h>
#include <mutex>
#include <set>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace Core {

namespace {

constexpr std::uint32_t kFolderMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD | IN_ONLYDIR;
constexpr std::uint32_t kFileMask =
    IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;
// A failed watch other than a missing folder is tried again after this long, not at every question.
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr int kMostReadsPerQuestion = 8;

// File systems whose changes made on another machine (or by a user-space server) raise no event
// here.
bool changesMayGoUnseen(const std::string& folder) {
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0)
        return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case 0x6B414653UL: // AFS (kernel client)
    case 0x47504653UL: // GPFS
    case 0x0BD00BD0UL: // Lustre
    case 0x013111A8UL: // IBRIX
    case 0x564C4653UL: // VMware shared folders
    case 0x786F4256UL: // VirtualBox shared folders
        return true;
    default:
        return false;
    }
}

// What names the first path now: the file (device, inode), the mount it is on, and its times and
// size, which a write through a shared mapping changes without any event. A mount over the file
// or its folders raises no event either, but gives another device, inode or mount. One statx.
struct Identity {
    static constexpr int kWords = 8;
    std::uint64_t words[kWords] = {};

    static Identity of(const std::string& path) {
        Identity id;
        struct statx st {};
        if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) {
            id.words[0] = ~std::uint64_t{0}; // missing or unreadable: the watches tell the rest
            id.words[1] = static_cast<std::uint64_t>(errno);
            return id;
        }
        id.words[0] = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
        id.words[1] = st.stx_ino;
        id.words[2] = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
        id.words[3] = static_cast<std::uint64_t>(st.stx_mtime.tv_sec);
        id.words[4] = st.stx_mtime.tv_nsec;
        id.words[5] = static_cast<std::uint64_t>(st.stx_ctime.tv_sec);
        id.words[6] = st.stx_ctime.tv_nsec;
        id.words[7] = st.stx_size;
        return id;
    }
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

struct FileChangeWatch::State {
    std::mutex lock; // changed() and reliable() may come from different threads; mayHaveChanged() needs none
    std::vector<std::string> paths;
    FileDescriptor inotify;
    bool first = true;
    bool reliable = false;
    // The descriptor mayHaveChanged() asks: the current one while reliable, -1 otherwise.
    std::atomic<int> quietFd{-1};
    bool missingFolder = false; // unreliable only until the folder is there: tried at every question
    std::chrono::steady_clock::time_point nextTry{};
    // For each folder watch, the names in it that matter; its own events always matter.
    std::unordered_map<int, std::set<std::string>> folderNames;
    // Watches on the files themselves: every event matters.
    std::unordered_set<int> fileWatches;
    // The first path's identity when the watches were set; read by mayHaveChanged() without the
    // lock (a word read while arm() writes it only makes the answer "changed").
    std::atomic<std::uint64_t> identity[Identity::kWords] = {};

    void recordIdentity() {
        const Identity now = paths.empty() ? Identity{} : Identity::of(paths.front());
        for (int i = 0; i < Identity::kWords; ++i)
            identity[i].store(now.words[i], std::memory_order_relaxed);
    }

    bool identityChanged() const {
        if (paths.empty())
            return false;
        const Identity now = Identity::of(paths.front());
        for (int i = 0; i < Identity::kWords; ++i)
            if (identity[i].load(std::memory_order_relaxed) != now.words[i])
                return true;
        return false;
    }

    // Sets every watch on a new inotify descriptor; the old one is replaced only when all were
    // set, so nothing is missed between the two.
    void arm() {
        quietFd = -1;
        reliable = false;
        missingFolder = false;
        FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd) {
            nextTry = std::chrono::steady_clock::now() + kRetryAfter;
            return;
        }
        std::unordered_map<int, std::set<std::string>> folders;
        std::unordered_set<int> files;
        for (const std::string& path : paths) {
            if (!watchPath(fd.get(), path, folders, files, 0)) {
                nextTry = std::chrono::steady_clock::now() + kRetryAfter;
                return;
            }
        }
        // After the watches: a change from here on is either an event or a new identity.
        recordIdentity();
        inotify = std::move(fd);
        folderNames = std::move(folders);
        fileWatches = std::move(files);
        reliable = true;
        quietFd = inotify.get();
    }

    // Watches the folders from the root down to path's folder, and path itself when it exists;
    // for a link, its target likewise (up to a few links deep).
    bool watchPath(int fd, const std::string& path, std::unordered_map<int, std::set<std::string>>& folders,
                   std::unordered_set<int>& files, int depth) {
        if (path.empty() || path[0] != '/' || depth > 8)
            return false;
        // Each folder on the way, for the next component.
        std::string at = "/";
        std::size_t start = 1;
        for (;;) {
            const std::size_t slash = path.find('/', start);
            const bool last = slash == std::string::npos;
            const std::string name = path.substr(start, last ? std::string::npos : slash - start);
            if (!name.empty()) {
                const int wd = ::inotify_add_watch(fd, at.c_str(), kFolderMask);
                if (wd < 0) {
                    missingFolder = errno == ENOENT || errno == ENOTDIR;
                    return false;
                }
                folders[wd].insert(name);
                if (last)
                    break;
                at = at == "/" ? "/" + name : at + "/" + name;
            }
            if (last)
                break;
            start = slash + 1;
        }
        if (changesMayGoUnseen(folderOf(path)))
            return false;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT; // a missing file is seen when it is made
        const int wd = ::inotify_add_watch(fd, path.c_str(), kFileMask);
        if (wd >= 0)
            files.insert(wd);
        else if (errno != ENOENT)
            return false;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0)
                return false;
            std::string resolved(target, static_cast<std::size_t>(n));
            if (resolved[0] != '/')
                resolved = folderOf(path) + "/" + resolved;
            return watchPath(fd, resolved, folders, files, depth + 1);
        }
        return true;
    }

    // Reads what the kernel has queued; true when any of it concerns the paths. Events about
    // other names in the watched folders are read and dropped; past a few reads' worth (a folder
    // kept busy by someone) the answer is "changed" rather than a question that never ends.
    bool drain() {
        bool relevant = false;
        alignas(inotify_event) char buffer[8192];
        for (int reads = 0;; ++reads) {
            if (reads == kMostReadsPerQuestion)
                return true;
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n <= 0)
                return relevant || (n < 0 && errno != EAGAIN && errno != EINTR);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) {
                    relevant = true;
                } else if (fileWatches.count(event->wd) != 0) {
                    relevant = true;
                } else if (const auto folder = folderNames.find(event->wd); folder != folderNames.end()) {
                    relevant = relevant || event->len == 0 || folder->second.count(event->name) != 0;
                }
            }
        }
    }
};

FileChangeWatch::FileChangeWatch(std::vector<std::string> paths) : state_(std::make_unique<State>()) {
    state_->paths = std::move(paths);
}

FileChangeWatch::~FileChangeWatch() = default;

bool FileChangeWatch::changed() {
    std::lock_guard guard(state_->lock);
    State& s = *state_;
    if (s.first) {
        s.first = false;
        s.arm();
        return true;
    }
    if (!s.reliable) {
        if (s.missingFolder || std::chrono::steady_clock::now() >= s.nextTry)
            s.arm();
        return true;
    }
    if (!s.drain() && !s.identityChanged())
        return false;
    s.arm();
    return true;
}

bool FileChangeWatch::mayHaveChanged() const {
    const int fd = state_->quietFd.load();
    if (fd < 0)
        return true;
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) != 0 || queued != 0 || state_->identityChanged();
}

bool FileChangeWatch::reliable() const {
    std::lock_guard guard(state_->lock);
    return state_->reliable;
}

} // namespace Core
