#include "app/Settings.h"

#include "core/Exceptions.h"
#include "system/Executable.h"
#include "text/IniFile.h"
#include "system/IniFileOnDisk.h"
#include "system/UserAccount.h"

#include <cstdlib>
#include <mutex>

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

std::string SettingsFilePath() {
    const std::string besideExecutable = ExecutableFolder() + SettingsFileName;
    if (ExecutableFolderWritable())
        return besideExecutable;

    const char* home = std::getenv("HOME");
    const std::string config = UserConfigFolder(std::getenv("XDG_CONFIG_HOME"),
                                                home != nullptr && home[0] == '/' ? home : CurrentUserHome());
    if (config.empty())
        return besideExecutable;
    const std::string path = config + "Vestrak/" + SettingsFileName;
    CreateSettingsFileIfMissing(path, besideExecutable);
    return path;
}

HorosSettings LoadSettingsFrom(const std::string& path) {
    HorosSettings read;
    // The values take effect before the write, so they hold even when the file is read-only.
    UpdateIniFile(path, [&read](std::string_view text) {
        read = ReadSettingsText(text);
        {
            std::lock_guard<std::mutex> guard(settingsLock);
            sharedSettings = read;
        }
        return WriteSettingsText(text, read.HorosHost, std::to_string(read.HorosPort), read.HorosNode);
    });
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
