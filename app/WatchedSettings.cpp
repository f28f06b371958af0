#include "app/WatchedSettings.h"

#include "core/FileChangeWatch.h"

WatchedSettings::WatchedSettings(PathSource path, Loader load, std::vector<std::string> alsoWatched)
    : path_(std::move(path)), load_(std::move(load)), alsoWatched_(std::move(alsoWatched)) {}

WatchedSettings::~WatchedSettings() = default;

HorosSettings WatchedSettings::load() {
    std::lock_guard guard(lock_);
    // Asked before any read, so that a change during the read is seen by the next call.
    const bool changed = !watch_ || watch_->changed();
    if (valid_ && !changed)
        return last_;
    valid_ = false;
    const std::string path = path_();
    if (!watch_ || path != watchedPath_) {
        std::vector<std::string> watched = alsoWatched_;
        watched.insert(watched.begin(), path);
        watch_ = std::make_unique<FileChangeWatch>(std::move(watched));
        watch_->changed(); // sets the watches
        watchedPath_ = path;
    }
    last_ = load_(path);
    // Without a reliable watch every call reads.
    valid_ = watch_->reliable();
    return last_;
}
