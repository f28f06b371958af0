#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Whether / of this process is a mount point. A test's own mount namespace makes every mount from
// / down private, which the kernel refuses where / is not one (a plain chroot, some containers);
// such tests say so in one line instead of failing with a bare status.
inline bool rootIsMountPoint() {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == "/")
            return true;
    }
    return false;
}

inline constexpr const char* kRootNotAMountPoint =
    "needs a mount namespace of its own, and / is not a mount point here (a chroot or container): "
    "bind-mount the root onto itself first, as scripts/release-check.sh does";
