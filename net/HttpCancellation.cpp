/*
 * Keeps the cancelled flag and the current wait's stop callback under one mutex, so cancel() on
 * one thread and beginWait() on another never miss each other.
 */
#include "net/HttpCancellation.h"

namespace Net {

void HttpCancellation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stop_)
        stop_();
}

bool HttpCancellation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool HttpCancellation::beginWait(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    stop_ = std::move(stop);
    return true;
}

void HttpCancellation::endWait() {
    std::lock_guard lock(mutex_);
    stop_ = nullptr;
}

} // namespace Net
