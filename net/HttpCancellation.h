#pragma once
// Lets another thread end the posts that use it at once, for instance when the program shuts
// down while a server is still thinking. A post in progress stops waiting and raises
// HttpCancelledError; a later post raises it before it connects. Cancelling cannot be undone.

#include <functional>
#include <mutex>

namespace Net {

class HttpCancellation final {
public:
    void cancel();
    bool isCancelled() const;

    // For the post: while one of its steps waits, stop() ends the wait. False (and nothing kept)
    // when cancelled already.
    bool beginWait(std::function<void()> stop);
    void endWait();

private:
    // cancel() comes from another thread than the post whose waits it ends.
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> stop_;
};

} // namespace Net
