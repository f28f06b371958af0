#pragma once
// The connections that wait for (the rest of) a request, least recently active first, and the
// number open, shared by the server's I/O threads under one lock. At the cap, a new connection
// closes the one that has waited longest for data, so a flood of silent connections can never
// shut out a browser's request.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace Http {

class ConnectionRegistry final {
public:
    // A connection's place in the registry; the connection derives from it.
    class Entry {
    public:
        virtual ~Entry() = default;

    protected:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Chosen to make room, under the registry's lock: something that keeps the connection
        // alive until closeEvicted() has run, or nothing when it is already on its way out.
        virtual std::shared_ptr<Entry> keepForEviction() = 0;
        // Called outside the lock on what keepForEviction() gave: closes the connection without
        // an answer (on whichever thread owns it).
        virtual void closeEvicted() = 0;

    private:
        friend class ConnectionRegistry;
        std::list<Entry*>::iterator position_;
        bool waiting_ = false; // in the waiting list
        bool counted_ = false; // counted as open
    };

    explicit ConnectionRegistry(std::size_t cap);

    // Counts a new connection as open and waiting, first closing the longest waiting one when
    // the cap is reached. False when every open connection is being answered and none can go.
    bool admit(Entry& entry);
    // The connection sent data: it becomes the most recently active.
    void touch(Entry& entry);
    // Its request is complete: it is answered, not waiting, and cannot be closed to make room.
    void stopWaiting(Entry& entry);
    // It has ended (also when it never was admitted, or was already removed).
    void remove(Entry& entry);
    // Closes the connection that has waited longest; false when none waits.
    bool closeOldestWaiting();

    std::size_t openCount() const;
    std::size_t waitingCount() const;

private:
    std::shared_ptr<Entry> takeOldestLocked();

    // Every I/O thread of the server admits, touches and evicts connections here.
    mutable std::mutex mutex_;
    std::list<Entry*> waiting_;
    std::size_t open_ = 0;
    const std::size_t cap_;
};

} // namespace Http
