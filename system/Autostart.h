#pragma once
// Start at log-in: an entry for the running executable in the all-users autostart folder.

#include <string>

namespace System {

// The entry is "<application name>.desktop" and carries that name.
// Writes (or replaces) the entry at every start, so it follows the executable after a move.
// Every failure is ignored: without write access there is simply no entry.
void writeAutostartEntry();

// True when no one but root can replace the file at path (symbolic links resolved): the file and
// every folder above it belong to root, and none of them is writable by group or others, apart
// from folders with the sticky bit (such as /tmp). Every user's log-in starts what the entry
// names, so only such an executable is named there.
bool onlyRootCanReplace(const std::string& path);

} // namespace System
