#include "app/WatchedSettings.h"

#include "core/FileChangeWatch.h"

WatchedSettings::WatchedSettings(PathSource path, Loader load, std::vector<std::string> alsoWatched)
    : path_(std::move(path)), load_(std::move(load)), alsoWatched_(std::move(alsoWatched)) {}

WatchedSettings::~WatchedSettings() = default;

HorosSettings WatchedSettings::load() {
    std::shared_ptr<const Snapshot> snapshot;
    std::uint64_t reloads = 0;
    {
        std::lock_guard guard(lock_);
        snapshot = snapshot_;
        reloads = reloads_;
    }
    // Nothing queued on the watch and no reload begun since the copy: nothing has changed since
    // the snapshot's read, or the kernel would have queued it before the change was complete.
    if (snapshot && !snapshot->watch->mayHaveChanged() && reloads_ == reloads)
        return snapshot->settings;
    return reload();
}

HorosSettings WatchedSettings::reload() {
    std::lock_guard guard(lock_);
    ++reloads_;
    // Asked before any read, so that a change during the read is seen by the next call.
    const bool changed = !watch_ || watch_->changed();
    if (snapshot_ && !changed)
        return snapshot_->settings;
    snapshot_.reset();
    const std::string path = path_();
    if (!watch_ || path != watchedPath_) {
        std::vector<std::string> watched = alsoWatched_;
        watched.insert(watched.begin(), path);
        watch_ = std::make_shared<FileChangeWatch>(std::move(watched));
        watch_->changed(); // sets the watches
        watchedPath_ = path;
    }
    HorosSettings settings = load_(path);
    // Without a reliable watch every call reads; so does every call while another program is
    // writing the file.
    if (watch_->reliable() && settings.Settled)
        snapshot_ = std::make_shared<const Snapshot>(Snapshot{settings, watch_});
    return settings;
}
