#pragma once
// The listening sockets a service manager hands over at start (socket activation): descriptors
// from 3 on, counted by LISTEN_FDS, meant for the process LISTEN_PID names, with the names of
// LISTEN_FDNAMES (colon-separated) where given.

#include <string>
#include <vector>

namespace Http {

struct ActivationSocket {
    int fd = -1;
    std::string name; // "unknown" where no name was given, as the service manager says
};

// The rules alone. Nothing when listenPid is not ownPid or a value is not a plain decimal
// number; names beyond the count are ignored, missing ones are "unknown".
std::vector<ActivationSocket> parseActivationSockets(const char* listenPid, const char* listenFds,
                                                     const char* listenFdNames, long ownPid);

// This process's sockets from its environment. Takes the three variables out of the
// environment, so that no child believes they are meant for it, and makes the descriptors
// close-on-exec.
std::vector<ActivationSocket> takeActivationSockets();

} // namespace Http
