#pragma once
// The settings as every browser request must see them, read from the file only when it may have
// changed since the last good read: a hand edit, a replacement, a removal, a change of owner or
// permissions of the file or its folders counts from the next request on, without a restart.
// Where no change can be seen (see FileChangeWatch), every request reads the file as before.

#include "app/Settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FileChangeWatch;

class WatchedSettings final {
public:
    using PathSource = std::function<std::string()>;
    using Loader = std::function<HorosSettings(const std::string& path)>;

    // path decides where the file is (asked again at every read); load reads it there (and writes
    // it back in normal form), raising when it cannot; alsoWatched names further files whose
    // change must lead to a new read (such as the file that decides where the settings live).
    WatchedSettings(PathSource path, Loader load, std::vector<std::string> alsoWatched = {});
    ~WatchedSettings();
    WatchedSettings(const WatchedSettings&) = delete;
    WatchedSettings& operator=(const WatchedSettings&) = delete;

    // The values of the last good read, after reading the file again if it may have changed. A
    // read that raises passes the error on, and the next call reads again. Thread-safe: a call
    // that comes after a change waits for the read it causes; calls while nothing changed hold
    // the lock only to copy a pointer, never across a system call.
    HorosSettings load();

private:
    // A good read and the watch that vouches for it.
    struct Snapshot {
        HorosSettings settings;
        std::shared_ptr<FileChangeWatch> watch;
    };

    HorosSettings reload();

    PathSource path_;
    Loader load_;
    std::vector<std::string> alsoWatched_;
    std::mutex lock_;
    std::shared_ptr<FileChangeWatch> watch_;
    std::string watchedPath_;
    // Null while no read is good or no watch can be trusted: then every call reads.
    std::shared_ptr<const Snapshot> snapshot_;
    // Counts the reloads begun, so that a call that asked the watch outside the lock knows
    // whether a reload took the kernel's news (or replaced the descriptor) meanwhile.
    std::atomic<std::uint64_t> reloads_{0};
};
