#include "app/Settings.h"

#include "core/Exceptions.h"
#include "system/Executable.h"
#include "text/IniFile.h"
#include "system/IniFileOnDisk.h"
#include "system/UserAccount.h"

#include "system/Autostart.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MaxTextSetting = 100;
constexpr std::uint16_t DefaultPort = 8080;
constexpr const char* SettingsFileName = "Vestrak.ini";
constexpr const char* DefaultSettingsText = "[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n";

// The shared copy of the settings: written by every load (HTTP threads, the dialog), read by
// the main thread. Readers take copies under the lock, so each value is seen whole.
std::mutex settingsLock;
HorosSettings sharedSettings;

} // namespace

std::uint16_t PortFromText(std::string_view text) {
    const auto value = IniTextToInt32(text);
    return value ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFFu) : DefaultPort;
}

HorosSettings ReadSettingsText(std::string_view iniText) {
    HorosSettings s;
    s.HorosHost = IniReadString(iniText, "horos", "host", "").substr(0, MaxTextSetting);
    s.HorosPort = PortFromText(IniReadString(iniText, "horos", "port", std::to_string(DefaultPort)));
    s.HorosNode = IniReadString(iniText, "horos", "node", "").substr(0, MaxTextSetting);
    s.BrowserOrigins = ReadBrowserOrigins(iniText);
    return s;
}

std::string ReadBrowserOrigins(std::string_view iniText) {
    std::string value = IniReadString(iniText, "browser", "origins", "");
    if (value.size() >= IniMaxValueLength) {
        const std::size_t lastSeparator = value.find_last_of(" \t,");
        value.resize(lastSeparator == std::string::npos ? 0 : lastSeparator);
    }
    return value;
}

std::string WriteSettingsText(std::string_view iniText, const std::string& host, const std::string& portText,
                              const std::string& node) {
    std::string text = IniWriteString(iniText, "horos", "host", host);
    text = IniWriteString(text, "horos", "port", portText);
    return IniWriteString(text, "horos", "node", node);
}

namespace {

// An absolute folder path ending in exactly one "/"; empty for anything else.
std::string AsFolder(std::string path) {
    if (path.empty() || path[0] != '/')
        return {};
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path == "/" ? path : path + "/";
}

} // namespace

std::string UserConfigFolder(const char* xdgConfigHome, const std::string& home) {
    if (std::string config = AsFolder(xdgConfigHome != nullptr ? xdgConfigHome : ""); !config.empty())
        return config;
    const std::string homeFolder = AsFolder(home);
    return homeFolder.empty() ? homeFolder : homeFolder + ".config/";
}

void CreateSettingsFileIfMissing(const std::string& path, const std::string& seedFile) {
    CreateIniFileIfMissing(path, [&seedFile] {
        std::string text;
        if (seedFile.empty())
            return std::string(DefaultSettingsText);
        switch (ReadIniFile(seedFile, text)) {
        case IniFileRead::Missing:
            return std::string(DefaultSettingsText);
        case IniFileRead::Unusable:
            throw Exception("Unable to read " + seedFile);
        case IniFileRead::Read:
            break;
        }
        return text;
    });
}

bool IsInstalledCopy(const std::string& executablePath) {
    char* resolved = ::realpath(executablePath.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    const std::string path(resolved);
    std::free(resolved);
    const bool underSystemPrefix = path.rfind("/usr/", 0) == 0 || path.rfind("/opt/", 0) == 0;
    return underSystemPrefix && OnlyRootCanReplace(path);
}

std::string AdministratorDefaultsFile(const char* xdgConfigDirs, const std::string& executableFolder) {
    const std::string list = xdgConfigDirs != nullptr && *xdgConfigDirs != '\0' ? xdgConfigDirs : "/etc/xdg";
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        // Relative entries are invalid in the list and are passed over.
        if (const std::string folder = AsFolder(list.substr(start, end - start)); !folder.empty()) {
            const std::string path = folder + "Vestrak/" + SettingsFileName;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0)
                return path;
        }
        start = end + 1;
    }
    return executableFolder + SettingsFileName;
}

void CheckSettingsFolderOwnership(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return; // made afresh, private, by the creation that follows
    const uid_t self = ::geteuid();
    // A link there is the user's own doing only when it is the user's.
    if (S_ISLNK(st.st_mode) && st.st_uid != self)
        throw Exception("Settings folder " + folder + " is a link that belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Exception("Settings folder " + folder + " is not a folder; nothing was written");
    if (st.st_uid != self)
        throw Exception("Settings folder " + folder + " belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Exception("Settings folder " + folder + " is writable by group or others; nothing was written");
}

void CheckSettingsFileOwnership(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return; // missing: the load reports it
    const uid_t self = ::geteuid();
    if (S_ISLNK(st.st_mode) && st.st_uid != self)
        throw Exception("Settings file " + path + " is a link that belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != self)
        throw Exception("Settings file " + path + " belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
}

namespace {

// A folder that nobody but this user (and root) can change: the user's or root's, not writable
// by group or others. What lies in it stays as its owner put it there.
bool NobodyElseCanWrite(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file (through a link too) that this user or root put there.
bool OursOrRoots(const std::string& path) {
    struct stat st {};
    const uid_t self = ::geteuid();
    if (::lstat(path.c_str(), &st) != 0 || (st.st_uid != self && st.st_uid != 0))
        return false;
    return ::stat(path.c_str(), &st) != 0 || st.st_uid == self || st.st_uid == 0;
}

} // namespace

std::string SettingsFilePathFor(const std::string& executableFolder, bool installed) {
    const std::string besideExecutable = executableFolder + SettingsFileName;
    // A portable copy keeps its settings beside it only in a folder that is the user's alone (or
    // root's, for root): in a folder others can write to (a temporary one) anyone could plant
    // the file, or a link that steers the writes to another file. The file there must be the
    // user's, as the per-user one must.
    if (!installed && NobodyElseCanWrite(executableFolder) &&
        ::faccessat(AT_FDCWD, executableFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        CheckSettingsFileOwnership(besideExecutable);
        return besideExecutable;
    }

    const char* home = std::getenv("HOME");
    const std::string config = UserConfigFolder(std::getenv("XDG_CONFIG_HOME"),
                                                home != nullptr && home[0] == '/' ? home : CurrentUserHome());
    if (config.empty())
        throw Exception("No home folder for the per-user settings file, and the folder " + executableFolder +
                        " is not one for a settings file; nothing was written");
    const std::string folder = config + "Vestrak";
    const std::string path = folder + "/" + SettingsFileName;
    // The administrator's defaults for an installed copy; for a portable one the file beside it,
    // but only where nobody else could have put it there.
    std::string seed = installed ? AdministratorDefaultsFile(std::getenv("XDG_CONFIG_DIRS"), executableFolder)
                                 : besideExecutable;
    if (!installed && !(NobodyElseCanWrite(executableFolder) && OursOrRoots(besideExecutable)))
        seed.clear();
    // Checked before anything is made there and again after, as an ssh client checks its files.
    CheckSettingsFolderOwnership(folder);
    CreateSettingsFileIfMissing(path, seed);
    CheckSettingsFolderOwnership(folder);
    CheckSettingsFileOwnership(path);
    return path;
}

std::string SettingsFilePath() {
    // Asked once: the copy is what it is for the whole run.
    static const bool installed = IsInstalledCopy(ExecutablePath());
    return SettingsFilePathFor(ExecutableFolder(), installed);
}

namespace {
void Publish(const HorosSettings& read) {
    std::lock_guard<std::mutex> guard(settingsLock);
    sharedSettings = read;
}
} // namespace

HorosSettings LoadSettingsFrom(const std::string& path) {
    HorosSettings read;
    bool done = false;
    bool seen = false;
    try {
        // A file another program is writing (an editor that truncated it) is read again once
        // the writer is done: writing back what it has so far would lose the rest of its edit.
        done = UpdateIniFile(
            path,
            [&read, &seen](std::string_view text) {
                seen = true;
                read = ReadSettingsText(text);
                return WriteSettingsText(text, read.HorosHost, std::to_string(read.HorosPort), read.HorosNode);
            },
            IniFileWriters::Defer);
    } catch (...) {
        // A file that could be read but not written back: its values are in effect all the same.
        // One that could not be read hands out nothing, so the last values read stay in effect
        // (an emptied origin list would let every page in).
        std::string text;
        if (ReadIniFile(path, text) != IniFileRead::Unusable)
            Publish(read);
        throw;
    }
    if (!done && seen) {
        // Read whole but not written back (a writer came meanwhile, or one that keeps the file
        // open has left it alone for a while): the values count, and the next request reads again.
        Publish(read);
        read.Settled = false;
        return read;
    }
    if (!done) {
        // Meanwhile the last good values serve; before any, what the file holds now.
        HorosSettings last = CurrentSettings();
        if (last.HorosPort == 0) {
            std::string text;
            ReadIniFile(path, text);
            last = ReadSettingsText(text);
        }
        last.Settled = false;
        return last;
    }
    Publish(read);
    return read;
}

HorosSettings LoadSettings() {
    return LoadSettingsFrom(SettingsFilePath());
}

HorosSettings CurrentSettings() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return sharedSettings;
}

void SaveSettingsTo(const std::string& path, const std::string& host, const std::string& portText,
                    const std::string& node) {
    UpdateIniFile(path, [&](std::string_view text) { return WriteSettingsText(text, host, portText, node); });
}

void SaveSettings(const std::string& host, const std::string& portText, const std::string& node) {
    SaveSettingsTo(SettingsFilePath(), host, portText, node);
}
