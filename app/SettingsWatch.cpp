#include "app/SettingsWatch.h"

#include "core/FileChangeWatch.h"

namespace App {

SettingsWatch::SettingsWatch(PathSource path, Loader load, std::vector<std::string> alsoWatched)
    : path_(std::move(path)), load_(std::move(load)), alsoWatched_(std::move(alsoWatched)) {}

SettingsWatch::~SettingsWatch() = default;

Rules::SettingsSnapshotPtr SettingsWatch::load() {
    std::shared_ptr<const GoodRead> goodRead;
    std::uint64_t reloads = 0;
    {
        std::lock_guard guard(lock_);
        goodRead = goodRead_;
        reloads = reloads_;
    }
    // Nothing queued on the watch and no reload begun since the copy: nothing has changed since
    // the snapshot's read, or the kernel would have queued it before the change was complete.
    if (goodRead && !goodRead->watch->mayHaveChanged() && reloads_ == reloads)
        return goodRead->settings;
    return reload();
}

Rules::SettingsSnapshotPtr SettingsWatch::reload() {
    std::lock_guard guard(lock_);
    ++reloads_;
    // Asked before any read, so that a change during the read is seen by the next call.
    const bool changed = !watch_ || watch_->changed();
    if (goodRead_ && !changed)
        return goodRead_->settings;
    goodRead_.reset();
    const std::string path = path_();
    if (!watch_ || path != watchedPath_) {
        std::vector<std::string> watched = alsoWatched_;
        watched.insert(watched.begin(), path);
        watch_ = std::make_shared<Core::FileChangeWatch>(std::move(watched));
        watch_->changed(); // sets the watches
        watchedPath_ = path;
    }
    Rules::SettingsSnapshotPtr settings = load_(path, inEffect_);
    // Without a reliable watch every call reads; so does every call while another program is
    // writing the file.
    if (watch_->reliable() && settings->values.settled)
        goodRead_ = std::make_shared<const GoodRead>(GoodRead{settings, watch_});
    return settings;
}

} // namespace App
