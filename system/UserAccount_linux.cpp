/*
 * Looks up the process's effective user, or any user id, in the user database through one helper
 * that retries getpwuid_r with a growing buffer. The three public functions differ only in what a
 * failed lookup gives: an exception, an empty string, or the id written as a number.
 */
#include "system/UserAccount.h"

#include "core/Exceptions.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace System {

namespace {
// The user database's entry for uid; the buffer holds its texts. Returns the error number, or
// ENOENT when there is no entry.
int lookUpAccount(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    // sysconf returns -1 when the system sets no limit; 16384 bytes are tried then.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd* result = nullptr;
    int rc;
    // ERANGE means the texts did not fit, so the buffer doubles and the call is repeated: 16384,
    // then 32768, and so on.
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0)
        return rc;
    // A missing entry is a success with a null result; ENOENT is returned so that callers see one
    // nonzero code for it.
    return result == nullptr ? ENOENT : 0;
}
} // namespace

std::string currentUserName() {
    passwd entry{};
    std::vector<char> buffer;
    if (const int rc = lookUpAccount(::geteuid(), entry, buffer); rc != 0)
        throw Core::SystemError::fromErrno(rc);
    // pw_name points into buffer, so it is copied into the returned string before buffer is freed.
    return entry.pw_name;
}

std::string currentUserHome() {
    passwd entry{};
    std::vector<char> buffer;
    if (lookUpAccount(::geteuid(), entry, buffer) != 0 || entry.pw_dir == nullptr)
        return {};
    return entry.pw_dir;
}

std::string nameOfUser(std::uint32_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    if (lookUpAccount(static_cast<uid_t>(uid), entry, buffer) != 0 || entry.pw_name == nullptr)
        return std::to_string(uid);
    return entry.pw_name;
}

} // namespace System
