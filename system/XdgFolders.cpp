/*
 * Turns XDG configuration values into folder paths through asFolder, which keeps only absolute
 * paths and gives each exactly one trailing slash. The overloads with arguments do the work, so
 * tests can pass values directly; the ones without arguments read the environment and pass it in.
 */
#include "system/XdgFolders.h"

#include "system/UserAccount.h"

#include <algorithm>
#include <cstdlib>

namespace System {

namespace {

// An absolute folder path ending in exactly one "/"; empty for anything else.
std::string asFolder(std::string path) {
    if (path.empty() || path[0] != '/')
        return {};
    // Extra trailing slashes go, but the root stays: "/etc//" becomes "/etc" and then "/etc/",
    // while "///" becomes "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path == "/" ? path : path + "/";
}

} // namespace

std::string xdgConfigHome(const char* xdgConfigHome, const std::string& home) {
    if (std::string config = asFolder(xdgConfigHome != nullptr ? xdgConfigHome : ""); !config.empty())
        return config;
    const std::string homeFolder = asFolder(home);
    // A home of "/home/u/" gives "/home/u/.config/"; without an absolute home the result is empty
    // rather than "/.config/".
    return homeFolder.empty() ? homeFolder : homeFolder + ".config/";
}

std::string xdgConfigHome() {
    const char* home = std::getenv("HOME");
    return xdgConfigHome(std::getenv("XDG_CONFIG_HOME"),
                         home != nullptr && home[0] == '/' ? home : currentUserHome());
}

std::vector<std::string> xdgConfigDirs(const char* xdgConfigDirs) {
    const std::string list = xdgConfigDirs != nullptr && *xdgConfigDirs != '\0' ? xdgConfigDirs : "/etc/xdg";
    std::vector<std::string> folders;
    // The bound is <= so that the field after a final colon is visited too; "/a::b:" gives only
    // "/a/", because the empty fields and the relative "b" are dropped.
    for (std::size_t start = 0; start <= list.size();) {
        // When no colon is left, find gives npos, and std::min turns it into the list's end for
        // the last field.
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (std::string folder = asFolder(list.substr(start, end - start)); !folder.empty())
            folders.push_back(std::move(folder));
        start = end + 1;
    }
    return folders;
}

std::vector<std::string> xdgConfigDirs() {
    return xdgConfigDirs(std::getenv("XDG_CONFIG_DIRS"));
}

} // namespace System
