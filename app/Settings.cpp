#include "Settings.h"

#include "IniFile.h"
#include "Executable.h"

#include <mutex>

namespace {

constexpr std::size_t MaxTextSetting = 100;
constexpr std::uint16_t DefaultPort = 8080;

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

std::string SettingsFilePath() {
    return ExecutableFolder() + "Vestrak.ini";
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
