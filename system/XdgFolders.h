#pragma once
// The base folders of the XDG rules for configuration files. Every folder returned is absolute
// and ends in exactly one "/"; relative values are invalid under the rules and are ignored.
// (QStandardPaths of Qt 6.4 keeps relative values and falls back to "/" without a home.)

#include <string>
#include <vector>

namespace System {

// The user's configuration folder: xdgConfigHome when it is an absolute path, else
// "<home>/.config/"; empty when home is not an absolute path either.
std::string xdgConfigHome(const char* xdgConfigHome, const std::string& home);
// The same from the environment: $XDG_CONFIG_HOME, and $HOME or, when that is unset or not
// absolute, the account's home folder.
std::string xdgConfigHome();

// The administrator's configuration folders, most important first: those of the colon-separated
// xdgConfigDirs, or "/etc/xdg/" when it is unset or empty.
std::vector<std::string> xdgConfigDirs(const char* xdgConfigDirs);
// The same from $XDG_CONFIG_DIRS.
std::vector<std::string> xdgConfigDirs();

} // namespace System
