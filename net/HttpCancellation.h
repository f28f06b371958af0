#pragma once
// Lets another thread end the posts that use it at once, for instance when the program shuts
// down while a server is still thinking. A post in progress stops waiting and raises
// HttpCancelledError; a later post raises it before it connects. Cancelling cannot be undone.

#include <functional>
#include <mutex>

class HttpCancellation final {
public:
    void Cancel();
    bool IsCancelled() const;

    // For the post: while one of its steps waits, stop() ends the wait. False (and nothing kept)
    // when cancelled already.
    bool BeginWait(std::function<void()> stop);
    void EndWait();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> stop_;
};
