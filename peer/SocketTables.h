#pragma once
// The kernel's text tables of TCP sockets (/proc/net/tcp, /proc/net/tcp6): where the socket
// diagnostics cannot be used, the owners of peer and listening sockets come from here, at a
// bounded cost per connection.

#include "peer/KernelSocketLookup.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace Peer {

// The owner of the peer's socket as one lookup files it, if the table lists it connected.
std::optional<std::uint32_t> ownerFromTable(const Lookup& lookup);
// The same lookup in a table's text as the kernel prints it (one table, heading included).
std::optional<std::uint32_t> ownerInTableText(const std::string& text, const Lookup& lookup);
// The owners of the sockets listening on port, from both tables.
std::vector<std::uint32_t> listenersFromTables(std::uint16_t port);
// The time by which the connections looked up on this thread were accepted (see
// PeersAcceptedBy); no value: each lookup's own time.
void setTableLookupsAcceptedBy(std::optional<std::chrono::steady_clock::time_point> when);
// How many times the tables have been read (or found too large to read) for connection lookups.
std::uint64_t tableReadings();

} // namespace Peer
