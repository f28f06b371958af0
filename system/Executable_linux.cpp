#include "system/Executable.h"

#include "core/Exceptions.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace System {

namespace {
std::string readExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            throw Core::SystemError::fromErrno(errno);
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}
} // namespace

// The path the program was started from, asked once: every request looks for the settings file
// beside it, and the program keeps the path it was loaded from for its whole run.
std::string executablePath() {
    static const std::string path = readExecutablePath();
    return path;
}

std::string executableFolder() {
    std::string path = executablePath();
    return path.substr(0, path.rfind('/') + 1);
}

bool executableFolderWritable() {
    return ::faccessat(AT_FDCWD, executableFolder().c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace System
