#pragma once
// The user account the process runs as.

#include <cstdint>
#include <string>

// The account's name. Raises SystemError ("System Error.  Code: %d.\r\n%s") when the name cannot
// be had, for instance for a user id without an entry in the user database.
std::string CurrentUserName();

// The account's home folder as the user database has it; empty when the account has no entry.
std::string CurrentUserHome();

// The name of any user id's account; the number itself when the id has no entry.
std::string NameOfUser(std::uint32_t uid);
