#include "app/Settings.h"

#include "app/SettingsInEffect.h"

#include "core/Exceptions.h"
#include "system/Executable.h"
#include "text/IniFile.h"
#include "system/IniFileOnDisk.h"
#include "system/XdgFolders.h"

#include "system/Autostart.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace App {

namespace {

constexpr const char* settingsFileName = "Vestrak.ini";
constexpr const char* defaultSettingsText = "[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n";

} // namespace

void createSettingsFileIfMissing(const std::string& path, const std::string& seedFile) {
    System::createIniFileIfMissing(path, [&seedFile] {
        std::string text;
        if (seedFile.empty())
            return std::string(defaultSettingsText);
        switch (System::readIniFile(seedFile, text)) {
        case System::IniFileRead::Missing:
            return std::string(defaultSettingsText);
        case System::IniFileRead::Unusable:
            throw Core::Exception("Unable to read " + seedFile);
        case System::IniFileRead::Read:
            break;
        }
        return text;
    });
}

bool isInstalledCopy(const std::string& executablePath) {
    char* resolved = ::realpath(executablePath.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    const std::string path(resolved);
    std::free(resolved);
    const bool underSystemPrefix = path.rfind("/usr/", 0) == 0 || path.rfind("/opt/", 0) == 0;
    return underSystemPrefix && System::onlyRootCanReplace(path);
}

std::string administratorDefaultsFile(const std::vector<std::string>& configDirs,
                                      const std::string& executableFolder) {
    for (const std::string& folder : configDirs) {
        const std::string path = folder + "Vestrak/" + settingsFileName;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return path;
    }
    return executableFolder + settingsFileName;
}

void checkSettingsFolderOwnership(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return; // made afresh, private, by the creation that follows
    const uid_t self = ::geteuid();
    // A link there is the user's own doing only when it is the user's.
    if (S_ISLNK(st.st_mode) && st.st_uid != self)
        throw Core::Exception("Settings folder " + folder + " is a link that belongs to uid " +
                              std::to_string(st.st_uid) + ", not to this user; nothing was written");
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Core::Exception("Settings folder " + folder + " is not a folder; nothing was written");
    if (st.st_uid != self)
        throw Core::Exception("Settings folder " + folder + " belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Core::Exception("Settings folder " + folder +
                              " is writable by group or others; nothing was written");
}

void checkSettingsFileOwnership(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return; // missing: the load reports it
    const uid_t self = ::geteuid();
    if (S_ISLNK(st.st_mode) && st.st_uid != self)
        throw Core::Exception("Settings file " + path + " is a link that belongs to uid " +
                              std::to_string(st.st_uid) + ", not to this user; nothing was written");
    if (::stat(path.c_str(), &st) == 0 && st.st_uid != self)
        throw Core::Exception("Settings file " + path + " belongs to uid " + std::to_string(st.st_uid) +
                        ", not to this user; nothing was written");
}

namespace {

// A folder that nobody but this user (and root) can change: the user's or root's, not writable
// by group or others. What lies in it stays as its owner put it there.
bool nobodyElseCanWrite(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file (through a link too) that this user or root put there.
bool oursOrRoots(const std::string& path) {
    struct stat st {};
    const uid_t self = ::geteuid();
    if (::lstat(path.c_str(), &st) != 0 || (st.st_uid != self && st.st_uid != 0))
        return false;
    return ::stat(path.c_str(), &st) != 0 || st.st_uid == self || st.st_uid == 0;
}

} // namespace

std::string settingsFilePathFor(const std::string& executableFolder, bool installed) {
    const std::string besideExecutable = executableFolder + settingsFileName;
    // A portable copy keeps its settings beside it only in a folder that is the user's alone (or
    // root's, for root): in a folder others can write to (a temporary one) anyone could plant
    // the file, or a link that steers the writes to another file. The file there must be the
    // user's, as the per-user one must.
    if (!installed && nobodyElseCanWrite(executableFolder) &&
        ::faccessat(AT_FDCWD, executableFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        checkSettingsFileOwnership(besideExecutable);
        return besideExecutable;
    }

    const std::string config = System::xdgConfigHome();
    if (config.empty())
        throw Core::Exception("No home folder for the per-user settings file, and the folder " +
                              executableFolder + " is not one for a settings file; nothing was written");
    const std::string folder = config + "Vestrak";
    const std::string path = folder + "/" + settingsFileName;
    // The administrator's defaults for an installed copy; for a portable one the file beside it,
    // but only where nobody else could have put it there.
    std::string seed = installed ? administratorDefaultsFile(System::xdgConfigDirs(), executableFolder)
                                 : besideExecutable;
    if (!installed && !(nobodyElseCanWrite(executableFolder) && oursOrRoots(besideExecutable)))
        seed.clear();
    // Checked before anything is made there and again after, as an ssh client checks its files.
    checkSettingsFolderOwnership(folder);
    createSettingsFileIfMissing(path, seed);
    checkSettingsFolderOwnership(folder);
    checkSettingsFileOwnership(path);
    return path;
}

std::string settingsFilePath() {
    // Asked once: the copy is what it is for the whole run.
    static const bool installed = isInstalledCopy(System::executablePath());
    return settingsFilePathFor(System::executableFolder(), installed);
}

Rules::SettingsSnapshotPtr loadSettingsSnapshot(const std::string& path, SettingsInEffect& inEffect) {
    Rules::HorosSettings read;
    bool done = false;
    bool seen = false;
    try {
        // A file another program is writing (an editor that truncated it) is read again once
        // the writer is done: writing back what it has so far would lose the rest of its edit.
        done = System::updateIniFile(
            path,
            [&read, &seen](std::string_view text) {
                seen = true;
                read = Rules::readSettingsText(text);
                return Rules::writeSettingsText(text, read.horosHost, std::to_string(read.horosPort),
                                                read.horosNode);
            },
            System::IniFileWriters::Defer);
    } catch (...) {
        // A file that could be read but not written back: its values are in effect all the same.
        // One that could not be read hands out nothing, so the last values read stay in effect
        // (an emptied origin list would let every page in).
        std::string text;
        if (System::readIniFile(path, text) != System::IniFileRead::Unusable)
            inEffect.set(read);
        throw;
    }
    if (!done && seen) {
        // Read whole but not written back (a writer came meanwhile, or one that keeps the file
        // open has left it alone for a while): the values count, and the next request reads again.
        inEffect.set(read);
        read.settled = false;
        return std::make_shared<const Rules::SettingsSnapshot>(std::move(read));
    }
    if (!done) {
        // Meanwhile the values in effect serve; before any, what the file holds now.
        Rules::HorosSettings last = inEffect.values();
        if (last.horosPort == 0) {
            std::string text;
            System::readIniFile(path, text);
            last = Rules::readSettingsText(text);
        }
        last.settled = false;
        return std::make_shared<const Rules::SettingsSnapshot>(std::move(last));
    }
    return inEffect.set(read);
}

Rules::HorosSettings loadSettingsFrom(const std::string& path, SettingsInEffect& inEffect) {
    return loadSettingsSnapshot(path, inEffect)->values;
}

Rules::HorosSettings loadSettingsFrom(const std::string& path) {
    SettingsInEffect none;
    return loadSettingsFrom(path, none);
}

void saveSettingsTo(const std::string& path, const std::string& host, const std::string& portText,
                    const std::string& node) {
    System::updateIniFile(
        path, [&](std::string_view text) { return Rules::writeSettingsText(text, host, portText, node); });
}

void saveSettings(const std::string& host, const std::string& portText, const std::string& node) {
    saveSettingsTo(settingsFilePath(), host, portText, node);
}

} // namespace App
