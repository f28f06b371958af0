#include "system/UserAccount.h"

#include "core/Exceptions.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {
// The user database's entry for uid; the buffer holds its texts. Returns the error number, or
// ENOENT when there is no entry.
int LookUpAccount(uid_t uid, passwd& entry, std::vector<char>& buffer) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd* result = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0)
        return rc;
    return result == nullptr ? ENOENT : 0;
}
} // namespace

std::string CurrentUserName() {
    passwd entry{};
    std::vector<char> buffer;
    if (const int rc = LookUpAccount(::geteuid(), entry, buffer); rc != 0)
        throw SystemError::FromErrno(rc);
    return entry.pw_name;
}

std::string CurrentUserHome() {
    passwd entry{};
    std::vector<char> buffer;
    if (LookUpAccount(::geteuid(), entry, buffer) != 0 || entry.pw_dir == nullptr)
        return {};
    return entry.pw_dir;
}

std::string NameOfUser(std::uint32_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    if (LookUpAccount(static_cast<uid_t>(uid), entry, buffer) != 0 || entry.pw_name == nullptr)
        return std::to_string(uid);
    return entry.pw_name;
}
