// The "origins" key of section "browser": read with the settings, never written.
#include "text/IniFile.h"
#include "app/Settings.h"
#include "app/SettingsInEffect.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(BrowserOrigins, ReadAsTheIniRulesGiveIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"[horos]\r\nhost=h\r\n", ""},
        {"[browser]\r\n", ""},
        {"[browser]\r\norigins=\r\n", ""},
        {"[browser]\r\norigins=https://a.example\r\n", "https://a.example"},
        {"[BROWSER]\nOrigins =  https://a.example , https://b.example:8443  \n",
         "https://a.example , https://b.example:8443"},
        {"[browser]\r\norigins=\"https://a.example https://b.example\"\r\n",
         "https://a.example https://b.example"},
        // The key of another section does not count.
        {"[horos]\r\norigins=https://a.example\r\n", ""},
    };
    for (const auto& [text, origins] : cases)
        EXPECT_EQ(Rules::readSettingsText(text).browserOrigins, origins) << text;
}

TEST(BrowserOrigins, AValueCutByTheReaderLosesItsLastOriginOnly) {
    std::string list;
    while (list.size() < Text::iniMaxValueLength + 100)
        list += "https://host" + std::to_string(list.size()) + ".example:8443 ";
    const std::string read = Rules::readBrowserOrigins("[browser]\r\norigins=" + list + "\r\n");
    ASSERT_FALSE(read.empty());
    EXPECT_LT(read.size(), Text::iniMaxValueLength);
    EXPECT_EQ(list.compare(0, read.size() + 1, read + " "), 0) << "whole origins only: " << read;

    const std::string oneLongWord(Text::iniMaxValueLength + 10, 'a');
    EXPECT_EQ(Rules::readBrowserOrigins("[browser]\r\norigins=https://" + oneLongWord + "\r\n"), "");
}

TEST(BrowserOrigins, LoadingReadsTheKeyAndNeverWritesIt) {
    TempFolder tmp;
    // A normal-form file with the key: read, and the file stays byte for byte.
    const std::string withKey =
        "[horos]\r\nhost=h\r\nport=8080\r\nnode=n\r\n[browser]\r\norigins=https://a.example\r\n";
    writeFile(tmp.ini(), withKey);
    App::SettingsInEffect inEffect;
    EXPECT_EQ(App::loadSettingsFrom(tmp.ini().string(), inEffect).browserOrigins, "https://a.example");
    EXPECT_EQ(inEffect.values().browserOrigins, "https://a.example");
    EXPECT_EQ(readFile(tmp.ini()), withKey);

    // The section before a missing [horos]: kept where it is, the horos keys added after it.
    writeFile(tmp.ini(), "[browser]\norigins=https://a.example\n");
    EXPECT_EQ(App::loadSettingsFrom(tmp.ini().string()).browserOrigins, "https://a.example");
    EXPECT_EQ(readFile(tmp.ini()),
              "[browser]\r\norigins=https://a.example\r\n[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n");

    // Without the key the file never gains it, neither from a load nor from the dialog's save.
    writeFile(tmp.ini(), "");
    EXPECT_EQ(App::loadSettingsFrom(tmp.ini().string()).browserOrigins, "");
    App::saveSettingsTo(tmp.ini().string(), "h", "8080", "n");
    EXPECT_EQ(readFile(tmp.ini()), "[horos]\r\nhost=h\r\nport=8080\r\nnode=n\r\n");

    // The dialog's save keeps a key that is there.
    writeFile(tmp.ini(), withKey);
    App::saveSettingsTo(tmp.ini().string(), "other", "104", "m");
    EXPECT_EQ(readFile(tmp.ini()),
              "[horos]\r\nhost=other\r\nport=104\r\nnode=m\r\n[browser]\r\norigins=https://a.example\r\n");
}

} // namespace
