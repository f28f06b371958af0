// The "origins" key of section "browser": read with the settings, never written.
#include "text/IniFile.h"
#include "app/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class TempIni {
public:
    TempIni() {
        std::string pattern = (fs::temp_directory_path() / "origins-test-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
    }
    ~TempIni() {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    std::string Path() const { return (folder_ / "Vestrak.ini").string(); }
    void Write(const std::string& text) const { std::ofstream(Path(), std::ios::binary) << text; }
    std::string Read() const {
        std::ifstream in(Path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path folder_;
};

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
        EXPECT_EQ(ReadSettingsText(text).BrowserOrigins, origins) << text;
}

TEST(BrowserOrigins, AValueCutByTheReaderLosesItsLastOriginOnly) {
    std::string list;
    while (list.size() < IniMaxValueLength + 100)
        list += "https://host" + std::to_string(list.size()) + ".example:8443 ";
    const std::string read = ReadBrowserOrigins("[browser]\r\norigins=" + list + "\r\n");
    ASSERT_FALSE(read.empty());
    EXPECT_LT(read.size(), IniMaxValueLength);
    EXPECT_EQ(list.compare(0, read.size() + 1, read + " "), 0) << "whole origins only: " << read;

    const std::string oneLongWord(IniMaxValueLength + 10, 'a');
    EXPECT_EQ(ReadBrowserOrigins("[browser]\r\norigins=https://" + oneLongWord + "\r\n"), "");
}

TEST(BrowserOrigins, LoadingReadsTheKeyAndNeverWritesIt) {
    TempIni ini;
    // A normal-form file with the key: read, and the file stays byte for byte.
    const std::string withKey =
        "[horos]\r\nhost=h\r\nport=8080\r\nnode=n\r\n[browser]\r\norigins=https://a.example\r\n";
    ini.Write(withKey);
    EXPECT_EQ(LoadSettingsFrom(ini.Path()).BrowserOrigins, "https://a.example");
    EXPECT_EQ(CurrentSettings().BrowserOrigins, "https://a.example");
    EXPECT_EQ(ini.Read(), withKey);

    // The section before a missing [horos]: kept where it is, the horos keys added after it.
    ini.Write("[browser]\norigins=https://a.example\n");
    EXPECT_EQ(LoadSettingsFrom(ini.Path()).BrowserOrigins, "https://a.example");
    EXPECT_EQ(ini.Read(),
              "[browser]\r\norigins=https://a.example\r\n[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n");

    // Without the key the file never gains it, neither from a load nor from the dialog's save.
    ini.Write("");
    EXPECT_EQ(LoadSettingsFrom(ini.Path()).BrowserOrigins, "");
    SaveSettingsTo(ini.Path(), "h", "8080", "n");
    EXPECT_EQ(ini.Read(), "[horos]\r\nhost=h\r\nport=8080\r\nnode=n\r\n");

    // The dialog's save keeps a key that is there.
    ini.Write(withKey);
    SaveSettingsTo(ini.Path(), "other", "104", "m");
    EXPECT_EQ(ini.Read(),
              "[horos]\r\nhost=other\r\nport=104\r\nnode=m\r\n[browser]\r\norigins=https://a.example\r\n");
}

} // namespace
