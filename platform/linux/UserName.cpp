/*
 * Looks up the effective user id's database entry with the reentrant call, growing the buffer
 * until the entry fits.
 */
#include "UserName.h"

#include "Exceptions.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

std::string CurrentUserName() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pwd{};
    passwd* result = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        throw SystemError::FromErrno(rc);
    // A zero return with no result means the id has no entry, which is reported as ENOENT.
    if (result == nullptr)
        throw SystemError::FromErrno(ENOENT);
    return pwd.pw_name;
}
