/*
 * Finds the running program's path from the /proc/self/exe link, then its folder, and whether the
 * process may add files there.
 */
#include "Executable.h"

#include "Exceptions.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            throw SystemError::FromErrno(errno);
        // A result that fills the buffer may have been cut short, so the buffer doubles and
        // readlink runs again.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::string ExecutableFolder() {
    std::string path = ExecutablePath();
    return path.substr(0, path.rfind('/') + 1);
}

bool ExecutableFolderWritable() {
    return ::faccessat(AT_FDCWD, ExecutableFolder().c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}
