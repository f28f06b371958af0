/*
 * Counts open connections against a cap and keeps the waiting ones in a list ordered by recent
 * activity, all under one mutex. Each entry holds its own list iterator, so touching and removing
 * need no search. Eviction picks an entry under the lock but closes it outside, through the
 * entry's closeEvicted.
 */
#include "http/ConnectionRegistry.h"

namespace Http {

// A cap of 0 becomes 1.
ConnectionRegistry::ConnectionRegistry(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

bool ConnectionRegistry::admit(Entry& entry) {
    std::shared_ptr<Entry> oldest;
    {
        std::lock_guard lock(mutex_);
        if (open_ >= cap_) {
            // takeOldestLocked has already uncounted the evicted entry before this one is counted.
            // So open_ goes back to the cap, not above it.
            oldest = takeOldestLocked();
            if (!oldest)
                return false;
        }
        ++open_;
        entry.counted_ = true;
        entry.position_ = waiting_.insert(waiting_.end(), &entry);
        entry.waiting_ = true;
    }
    // The shared_ptr keeps the evicted connection alive until closeEvicted has run outside the
    // lock.
    if (oldest)
        oldest->closeEvicted();
    return true;
}

void ConnectionRegistry::touch(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.waiting_)
        waiting_.splice(waiting_.end(), waiting_, entry.position_);
}

void ConnectionRegistry::stopWaiting(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.waiting_) {
        waiting_.erase(entry.position_);
        entry.waiting_ = false;
    }
}

void ConnectionRegistry::remove(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.waiting_) {
        waiting_.erase(entry.position_);
        entry.waiting_ = false;
    }
    // A second remove, or a remove after eviction has already uncounted the entry, leaves open_
    // unchanged.
    if (entry.counted_) {
        --open_;
        entry.counted_ = false;
    }
}

bool ConnectionRegistry::closeOldestWaiting() {
    std::shared_ptr<Entry> oldest;
    {
        std::lock_guard lock(mutex_);
        oldest = takeOldestLocked();
    }
    if (!oldest)
        return false;
    oldest->closeEvicted();
    return true;
}

std::size_t ConnectionRegistry::openCount() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ConnectionRegistry::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// Takes the longest waiting connection off the list and out of the count; its close is the
// caller's, outside the lock.
std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::takeOldestLocked() {
    while (!waiting_.empty()) {
        Entry* entry = waiting_.front();
        waiting_.pop_front();
        entry->waiting_ = false;
        entry->counted_ = false;
        --open_;
        // An entry that gives nothing is still dropped from the list and the count, and the next
        // oldest is tried. An empty list gives nullptr.
        if (auto alive = entry->keepForEviction())
            return alive;
    }
    return nullptr;
}

} // namespace Http
