#pragma once
// The user account the process runs as.

#include <cstdint>
#include <string>

namespace System {

// The account's name. Raises SystemError ("System Error.  Code: %d.\r\n%s") when the name cannot
// be had, for instance for a user id without an entry in the user database.
std::string currentUserName();

// The account's home folder as the user database has it; empty when the account has no entry.
std::string currentUserHome();

// The name of any user id's account; the number itself when the id has no entry.
std::string nameOfUser(std::uint32_t uid);

} // namespace System
