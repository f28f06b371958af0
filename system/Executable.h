#pragma once
// Where the running program's executable lies: the settings file and the autostart entry are
// found from it.

#include <string>

namespace System {

// Full path of the running executable. Raises SystemError when the system cannot tell.
std::string executablePath();
// Folder of the running executable, ending in "/".
std::string executableFolder();
// Whether this user may create and replace files in the executable's folder (a build tree or a
// portable copy) or not (an installed copy).
bool executableFolderWritable();

} // namespace System
