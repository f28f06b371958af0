#pragma once
// The settings as every browser request must see them, read from the file only when it may have
// changed since the last good read: a hand edit, a replacement, a removal, a change of owner or
// permissions of the file or its folders counts from the next request on, without a restart.
// Where no change can be seen (see FileChangeWatch), every request reads the file as before.

#include "app/SettingsInEffect.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Core {
class FileChangeWatch;
}

namespace App {

class SettingsWatch final {
public:
    using PathSource = std::function<std::string()>;
    using Loader =
        std::function<Rules::SettingsSnapshotPtr(const std::string& path, SettingsInEffect& inEffect)>;

    // path decides where the file is (asked again at every read); load reads it there (and writes
    // it back in normal form), puts what counts in effect in inEffect and raises when it cannot
    // (loadSettingsSnapshot); alsoWatched names further files whose
    // change must lead to a new read (such as the file that decides where the settings live).
    SettingsWatch(PathSource path, Loader load, std::vector<std::string> alsoWatched = {});
    ~SettingsWatch();
    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    // The snapshot of the last good read, after reading the file again if it may have changed. A
    // read that raises passes the error on, and the next call reads again. Thread-safe: a call
    // that comes after a change waits for the read it causes; calls while nothing changed hold
    // the lock only to copy a pointer, never across a system call.
    Rules::SettingsSnapshotPtr load();

    // The snapshot in effect, read from nothing: what the last load left in force, also one that
    // raised (the values read from a file that could not be written back). Any thread; it never
    // waits for a read of the file.
    Rules::SettingsSnapshotPtr inEffect() const { return inEffect_.snapshot(); }
    // Where others that load the same file (the settings dialog) put what they read.
    SettingsInEffect& settingsInEffect() { return inEffect_; }

private:
    // A good read and the watch that vouches for it.
    struct GoodRead {
        Rules::SettingsSnapshotPtr settings;
        std::shared_ptr<Core::FileChangeWatch> watch;
    };

    Rules::SettingsSnapshotPtr reload();

    PathSource path_;
    Loader load_;
    std::vector<std::string> alsoWatched_;
    SettingsInEffect inEffect_;
    // One read of the file at a time, and the watch and snapshot replaced together.
    std::mutex lock_;
    std::shared_ptr<Core::FileChangeWatch> watch_;
    std::string watchedPath_;
    // Null while no read is good or no watch can be trusted: then every call reads.
    std::shared_ptr<const GoodRead> goodRead_;
    // Counts the reloads begun, so that a call that asked the watch outside the lock knows
    // whether a reload took the kernel's news (or replaced the descriptor) meanwhile.
    std::atomic<std::uint64_t> reloads_{0};
};

} // namespace App
