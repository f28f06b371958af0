/*
 * Turns the settings file's text into the settings struct and back through the INI helpers.
 * Reading cuts texts to 100 bytes, parses the port and trims the origins list; writing changes
 * only the three keys of section "horos".
 */
#include "rules/SettingsText.h"

#include "text/IniFile.h"

namespace Rules {

namespace {
constexpr std::size_t maxTextSetting = 100;
constexpr std::uint16_t defaultPort = 8080;
} // namespace

std::uint16_t portFromText(std::string_view text) {
    const auto value = Text::iniTextToInt32(text);
    // Only the low 16 bits are kept: 70000 gives 4464 and -1 gives 65535. Text that is no integer
    // gives 8080.
    return value ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFFu) : defaultPort;
}

HorosSettings readSettingsText(std::string_view iniText) {
    HorosSettings s;
    s.horosHost = Text::iniReadString(iniText, "horos", "host", "").substr(0, maxTextSetting);
    // A missing key defaults to the text "8080", which the same parse turns into 8080.
    s.horosPort = portFromText(Text::iniReadString(iniText, "horos", "port", std::to_string(defaultPort)));
    s.horosNode = Text::iniReadString(iniText, "horos", "node", "").substr(0, maxTextSetting);
    s.browserOrigins = readBrowserOrigins(iniText);
    return s;
}

std::string readBrowserOrigins(std::string_view iniText) {
    std::string value = Text::iniReadString(iniText, "browser", "origins", "");
    // A value at the reader's length limit is cut back to its last blank, tab or comma, dropping
    // the origin that may be partial.
    if (value.size() >= Text::iniMaxValueLength) {
        const std::size_t lastSeparator = value.find_last_of(" \t,");
        value.resize(lastSeparator == std::string::npos ? 0 : lastSeparator);
    }
    return value;
}

std::string writeSettingsText(std::string_view iniText, const std::string& host, const std::string& portText,
                              const std::string& node) {
    std::string text = Text::iniWriteString(iniText, "horos", "host", host);
    text = Text::iniWriteString(text, "horos", "port", portText);
    return Text::iniWriteString(text, "horos", "node", node);
}

} // namespace Rules
