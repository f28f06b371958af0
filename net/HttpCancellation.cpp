#include "net/HttpCancellation.h"

void HttpCancellation::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (stop_)
        stop_();
}

bool HttpCancellation::IsCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool HttpCancellation::BeginWait(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    if (cancelled_)
        return false;
    stop_ = std::move(stop);
    return true;
}

void HttpCancellation::EndWait() {
    std::lock_guard lock(mutex_);
    stop_ = nullptr;
}
