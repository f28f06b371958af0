#pragma once
// The three settings and the settings file "Vestrak.ini" (beside the executable for a build tree
// or a portable copy, per user for an installed copy; see settingsFilePath).
// Nothing here keeps values of its own: whoever loads the file keeps what is in effect
// (SettingsInEffect), and the program's readers take snapshots from the settings watch.

#include "rules/SettingsText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Rules {
struct SettingsSnapshot;
}

namespace App {

class SettingsInEffect;

// Full path of the settings file, decided afresh at every call (every load and every save):
// - the executable's folder followed by "Vestrak.ini" for a build tree or a portable copy whose
//   folder the user can write to and nobody else can: it belongs to the user (or root) and is
//   not writable by group or others. The file there (or a link in its place) must be the
//   user's, as below, or an error names the fault;
// - otherwise the per-user "<xdgConfigHome()>Vestrak/Vestrak.ini", also for root when the copy
//   is an installed one (isInstalledCopy). When it is missing it is created here, with its
//   folders (mode 0700), from the administrator's defaults if there are any (for an installed
//   copy administratorDefaultsFile, else the "Vestrak.ini" beside the executable when that
//   folder and file are the user's or root's alone), else from the four-line default. A
//   creation that fails leaves it missing, so the load that follows reports
//   "Unable to write to <path>"; a defaults file that exists but cannot be read raises
//   "Unable to read <its path>" rather than handing out the default in its place.
//   The folder "Vestrak" must be the user's and not writable by group or others, and the file
//   the user's (a link in either place too): otherwise an error names the fault and nothing is
//   made or written, so nobody else can steer the writes to another file.
// With no usable home folder either, an error says so.
std::string settingsFilePath();
// The same for a copy whose executable lies in executableFolder (ending in "/").
std::string settingsFilePathFor(const std::string& executableFolder, bool installed);

// True for an installed copy: the executable (links resolved) lies under /usr or /opt and only
// root can replace it. A copy anywhere else, also root's own in a temporary folder, is a
// portable one.
bool isInstalledCopy(const std::string& executablePath);

// Where an installed copy finds the administrator's defaults: the first "<folder>Vestrak/Vestrak.ini"
// that exists for the folders of configDirs (xdgConfigDirs()), else the "Vestrak.ini" in
// executableFolder (which ends in "/"), where earlier installations kept them.
std::string administratorDefaultsFile(const std::vector<std::string>& configDirs,
                                      const std::string& executableFolder);

// The ownership rules for the per-user settings folder and file (see settingsFilePath); each
// raises an Exception naming the fault, and accepts a path that does not exist.
void checkSettingsFolderOwnership(const std::string& folder);
void checkSettingsFileOwnership(const std::string& path);

// Creates the settings file at path with the text of seedFile (the default when seedFile is
// empty or does not exist), unless a file of that name exists. Missing folders on the way are
// made with mode 0700.
// The text appears whole or not at all, and a file that another thread or process created or
// rewrote meanwhile is never replaced. Failures to create are left to the load that follows;
// a seedFile that exists but cannot be read raises "Unable to read <seedFile>".
void createSettingsFileIfMissing(const std::string& path, const std::string& seedFile);

// Reads the three keys of section "horos" (and the browser origins) of the file at path, puts
// them in effect in inEffect, then writes the three keys back in normal form (one atomic rewrite
// under the process-wide file lock). Returns the values read. While another program has the file
// open for writing (an editor part way through a save), nothing is read or written: the values in
// effect are returned with Settled false (what the file holds now before the first good read).
// A file or folder that cannot be written raises "Unable to write to <full path>"; the values
// read are in effect all the same. A file that cannot be read at all raises the same and leaves
// the values in effect as they were.
Rules::HorosSettings loadSettingsFrom(const std::string& path, SettingsInEffect& inEffect);
// The same, as a snapshot: the one put in effect, or one of its own when Settled is false.
std::shared_ptr<const Rules::SettingsSnapshot> loadSettingsSnapshot(const std::string& path,
                                                                    SettingsInEffect& inEffect);
// The same with nothing in effect before and nobody to keep the values (tests, one-off reads).
Rules::HorosSettings loadSettingsFrom(const std::string& path);

// What the settings dialog's "Guardar" does: writes "host", "port" (text as given) and "node",
// in that order, leaving the settings in effect alone. Raises "Unable to write to <full path>".
void saveSettings(const std::string& host, const std::string& portText, const std::string& node);

// The same on a settings file at any path (tests use temporary folders).
void saveSettingsTo(const std::string& path, const std::string& host, const std::string& portText,
                    const std::string& node);

} // namespace App
