#pragma once
// Start at log-in: an entry for the running executable in the all-users autostart folder.

// Writes (or replaces) the entry at every start, so it follows the executable after a move.
// Every failure is ignored: without write access there is simply no entry.
void WriteAutostartEntry();
