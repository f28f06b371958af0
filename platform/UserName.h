#pragma once
// The name of the user the process runs as.

#include <string>

// Raises SystemError ("System Error.  Code: %d.\r\n%s") when the name cannot be had, for instance
// for a user id without an entry in the user database.
std::string CurrentUserName();
