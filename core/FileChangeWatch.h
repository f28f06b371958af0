#pragma once
// Tells whether any of a few files may have changed since it was last asked, so that a file read
// on every request can be read only after a change. The kernel reports each write, replacement,
// removal, permission or owner change before the changing call returns, so a question asked after
// an edit always sees it. Where the kernel cannot tell (no watch could be set, the user's watch
// limit is reached, the file lies on a network or user-space file system whose changes made
// elsewhere raise no event, or events were lost), every question answers "changed".
// Some changes raise no event at all: a mount over the file or a folder on its way (a bind mount,
// a tmpfs), or a write through a shared mapping of the file. Every question therefore also
// looks at what the first path names now (device, inode, mount, times and size: one statx) and
// answers "changed" when that differs from what it named when the watches were set.

#include <memory>
#include <string>
#include <vector>

namespace Core {

class FileChangeWatch final {
public:
    // Watches each path (followed through symbolic links) and the folders that hold it and its
    // link target, so renames over it, removals and folder permission changes count too.
    explicit FileChangeWatch(std::vector<std::string> paths);
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // True the first time, and whenever something about the paths may have changed since the
    // previous call; never blocks. After a true answer the watches are set afresh (a replaced
    // file is a new one). Thread-safe, but a caller that re-reads the files after a true answer
    // must hold its own lock across the question and the read, or another thread may see false
    // before the read is done.
    bool changed();

    // False only when changed() would answer false now; asked without taking anything from the
    // kernel's queue and without a lock, in two system calls (the queue, the first path's
    // statx). The descriptor it asks may be replaced by a
    // changed() on another thread meanwhile (the answer is then meaningless), so a caller that
    // trusts a false must know that no changed() ran in between.
    bool mayHaveChanged() const;

    // False when every question will answer true (no events can be had for these paths).
    bool reliable() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace Core
