#pragma once
// The settings file's text rules: the three settings of section "horos" and the page origins of
// section "browser", read from and written to the text of "Vestrak.ini". No files, no Qt here.

#include <cstdint>
#include <string>
#include <string_view>

namespace Rules {

struct HorosSettings {
    std::string horosHost;       // at most 100 characters; empty: Horos not configured
    std::uint16_t horosPort = 0; // 0 until the first load, then 8080 by default
    std::string horosNode;       // at most 100 characters
    // Key "origins" of section "browser": the page origins allowed to use the endpoint, as
    // written by the site's administrator; empty: every page. Read only, never written back.
    std::string browserOrigins = {};
    // False for values handed out while another program was writing the file: the last good
    // ones, not read from the file, so the file must be read again at the next request.
    bool settled = true;
};

// The rules underneath, on the file's text.
// The port key's text as a port: a signed 32-bit integer (decimal, or hexadecimal after "0x",
// "0X", "$", "x" or "X") reduced to its low 16 bits; anything else gives 8080.
std::uint16_t portFromText(std::string_view text);
// The three settings as an INI text holds them (defaults for what is missing; texts cut to 100),
// and the browser origins.
HorosSettings readSettingsText(std::string_view iniText);
// The value of "origins" in section "browser" (empty when missing). A value as long as the INI
// reader hands out may have been cut inside its last origin, so that one is left out: an origin
// that was not listed must never become allowed.
std::string readBrowserOrigins(std::string_view iniText);
// The INI text after writing "host", "port" and "node", in that order.
std::string writeSettingsText(std::string_view iniText, const std::string& host, const std::string& portText,
                              const std::string& node);

} // namespace Rules
