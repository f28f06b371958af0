#pragma once
// The settings as every browser request must see them, read from the file only when it may have
// changed since the last good read: a hand edit, a replacement, a removal, a change of owner or
// permissions of the file or its folders counts from the next request on, without a restart.
// Where no change can be seen (see FileChangeWatch), every request reads the file as before.

#include "app/Settings.h"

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
    // that comes after a change waits for the read it causes.
    HorosSettings load();

private:
    PathSource path_;
    Loader load_;
    std::vector<std::string> alsoWatched_;
    std::mutex lock_;
    std::unique_ptr<FileChangeWatch> watch_;
    std::string watchedPath_;
    bool valid_ = false;
    HorosSettings last_;
};
