#pragma once
// The three settings and the settings file "Vestrak.ini" (beside the executable for a build tree
// or a portable copy, per user for an installed copy; see SettingsFilePath).
// The values are shared between the HTTP threads and the main thread; every access goes
// through a lock and readers get copies, so nobody sees a text half replaced.

#include <cstdint>
#include <string>
#include <string_view>

struct HorosSettings {
    std::string HorosHost;       // at most 100 characters; empty: Horos not configured
    std::uint16_t HorosPort = 0; // 0 until the first load, then 8080 by default
    std::string HorosNode;       // at most 100 characters
    // Key "origins" of section "browser": the page origins allowed to use the endpoint, as
    // written by the site's administrator; empty: every page. Read only, never written back.
    std::string BrowserOrigins = {};
    // False for values handed out while another program was writing the file: the last good
    // ones, not read from the file, so the file must be read again at the next request.
    bool Settled = true;
};

// Full path of the settings file, decided afresh at every call (every load and every save):
// - the executable's folder followed by "Vestrak.ini" for a build tree or a portable copy whose
//   folder the user can write to and nobody else can: it belongs to the user (or root) and is
//   not writable by group or others. The file there (or a link in its place) must be the
//   user's, as below, or an error names the fault;
// - otherwise the per-user "<UserConfigFolder>Vestrak/Vestrak.ini", also for root when the copy
//   is an installed one (IsInstalledCopy). When it is missing it is created here, with its
//   folders (mode 0700), from the administrator's defaults if there are any (for an installed
//   copy AdministratorDefaultsFile, else the "Vestrak.ini" beside the executable when that
//   folder and file are the user's or root's alone), else from the four-line default. A
//   creation that fails leaves it missing, so the load that follows reports
//   "Unable to write to <path>"; a defaults file that exists but cannot be read raises
//   "Unable to read <its path>" rather than handing out the default in its place.
//   The folder "Vestrak" must be the user's and not writable by group or others, and the file
//   the user's (a link in either place too): otherwise an error names the fault and nothing is
//   made or written, so nobody else can steer the writes to another file.
// With no usable home folder either, an error says so.
std::string SettingsFilePath();
// The same for a copy whose executable lies in executableFolder (ending in "/").
std::string SettingsFilePathFor(const std::string& executableFolder, bool installed);

// True for an installed copy: the executable (links resolved) lies under /usr or /opt and only
// root can replace it. A copy anywhere else, also root's own in a temporary folder, is a
// portable one.
bool IsInstalledCopy(const std::string& executablePath);

// Where an installed copy finds the administrator's defaults: the first "<folder>/Vestrak/Vestrak.ini"
// that exists for the folders of xdgConfigDirs ($XDG_CONFIG_DIRS; "/etc/xdg" when unset or
// empty), else the "Vestrak.ini" in executableFolder (which ends in "/"), where earlier
// installations kept them.
std::string AdministratorDefaultsFile(const char* xdgConfigDirs, const std::string& executableFolder);

// The ownership rules for the per-user settings folder and file (see SettingsFilePath); each
// raises an Exception naming the fault, and accepts a path that does not exist.
void CheckSettingsFolderOwnership(const std::string& folder);
void CheckSettingsFileOwnership(const std::string& path);

// The user's configuration folder, ending in "/": $XDG_CONFIG_HOME when it is an absolute path
// (relative values are invalid and ignored), else "<home>/.config"; empty when home is not an
// absolute path either. SettingsFilePath passes $HOME, or the account's home folder when $HOME is
// unset or not absolute.
std::string UserConfigFolder(const char* xdgConfigHome, const std::string& home);

// Creates the settings file at path with the text of seedFile (the default when seedFile is
// empty or does not exist), unless a file of that name exists. Missing folders on the way are
// made with mode 0700.
// The text appears whole or not at all, and a file that another thread or process created or
// rewrote meanwhile is never replaced. Failures to create are left to the load that follows;
// a seedFile that exists but cannot be read raises "Unable to read <seedFile>".
void CreateSettingsFileIfMissing(const std::string& path, const std::string& seedFile);

// Reads the three keys of section "horos" (and the browser origins) into the shared settings,
// then writes the three keys back in normal form (one atomic rewrite under the process-wide file
// lock). Returns the values read. While another program has the file open for writing (an
// editor part way through a save), nothing is read or written: the last good values are
// returned with Settled false (what the file holds now before the first good read).
// A file or folder that cannot be written raises "Unable to write to <full path>"; the values
// read are in effect all the same. A file that cannot be read at all raises the same and leaves
// the values of the last good read in effect.
HorosSettings LoadSettings();

// A copy of the shared settings as the last load left them.
HorosSettings CurrentSettings();

// What the settings dialog's "Guardar" does: writes "host", "port" (text as given) and "node",
// in that order, leaving the shared settings alone. Raises "Unable to write to <full path>".
void SaveSettings(const std::string& host, const std::string& portText, const std::string& node);

// The same two operations on a settings file at any path (tests use temporary folders).
HorosSettings LoadSettingsFrom(const std::string& path);
void SaveSettingsTo(const std::string& path, const std::string& host, const std::string& portText,
                    const std::string& node);

// The rules underneath, on the file's text.
// The port key's text as a port: a signed 32-bit integer (decimal, or hexadecimal after "0x",
// "0X", "$", "x" or "X") reduced to its low 16 bits; anything else gives 8080.
std::uint16_t PortFromText(std::string_view text);
// The three settings as an INI text holds them (defaults for what is missing; texts cut to 100),
// and the browser origins.
HorosSettings ReadSettingsText(std::string_view iniText);
// The value of "origins" in section "browser" (empty when missing). A value as long as the INI
// reader hands out may have been cut inside its last origin, so that one is left out: an origin
// that was not listed must never become allowed.
std::string ReadBrowserOrigins(std::string_view iniText);
// The INI text after writing "host", "port" and "node", in that order.
std::string WriteSettingsText(std::string_view iniText, const std::string& host, const std::string& portText,
                              const std::string& node);
