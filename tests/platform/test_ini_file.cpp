/*
 * Tests the INI text functions and the file update wrapper. Table-driven cases check how
 * IniReadString finds a section's key and how it unquotes and cuts the value. They also check how
 * IniWriteString rewrites one key's line, or adds the key or the whole section. Two file tests run
 * UpdateIniFile through a symbolic link and on a path that is a folder. Each parameterised suite
 * names its tests after the case's Name, and PrintTo makes gtest show only that name for a failing
 * case.
 */
#include "IniFile.h"
#include "Exceptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One read case: the INI text, the section and key looked up, and the value expected back.
struct ReadCase {
    const char* Name;
    std::string Text;
    const char* Section;
    const char* Key;
    std::string Expected; // "<default>" when the default must come back
};

// gtest finds this PrintTo by argument-dependent lookup, so a failure prints the case name instead
// of a Text that may hold thousands of bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.Name;
}

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsTheValueByTheProfileRules) {
    const ReadCase& c = GetParam();
    // The default passed is "<default>", so a result of "" can only be an empty value that was
    // found, never the missing-key fallback.
    EXPECT_EQ(IniReadString(c.Text, c.Section, c.Key, "<default>"), c.Expected);
}

// 3000 bytes is longer than the 2047-byte limit the last two cases expect, so the cut shows.
// Quoted, the value is 3002 bytes and the result is still the first 2047 'a's, which proves the
// quotes come off before the cut.
const std::string long3000(3000, 'a');

// The last argument names each generated test after its Name, so every Name must be unique and a
// valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    testing::Values(
        ReadCase{"Plain", "[horos]\r\nhost=pacs\r\n", "horos", "host", "pacs"},
        ReadCase{"EmptyTextGivesDefault", "", "horos", "host", "<default>"},
        ReadCase{"MissingKeyGivesDefault", "[horos]\r\nport=1\r\n", "horos", "host", "<default>"},
        ReadCase{"EmptyValueIsNotTheDefault", "[horos]\r\nhost=\r\n", "horos", "host", ""},
        ReadCase{"NamesIgnoreCase", "[HoRoS]\r\nHOST=pacs\r\n", "horos", "host", "pacs"},
        ReadCase{"BlanksAroundNamesAndHeader", "  [ horos ]  \r\n\t host \t= pacs\r\n", "horos", "host",
                 "pacs"},
        ReadCase{"FirstKeyWins", "[horos]\r\nhost=a\r\nHost=b\r\n", "horos", "host", "a"},
        ReadCase{"OnlyFirstMatchingSectionCounts", "[horos]\r\nport=1\r\n[HOROS]\r\nhost=b\r\n", "horos",
                 "host", "<default>"},
        ReadCase{"KeyOfAnotherSectionIgnored", "host=x\r\n[other]\r\nhost=y\r\n[horos]\r\nnode=n\r\n",
                 "horos", "host", "<default>"},
        ReadCase{"SectionEndsAtNextHeader", "[horos]\r\n[other]\r\nhost=y\r\n", "horos", "host", "<default>"},
        ReadCase{"ValueAfterFirstEquals", "[horos]\r\nhost = a=b \r\n", "horos", "host", "a=b"},
        ReadCase{"InnerBlanksKept", "[horos]\r\nhost=  a  b\t\r\n", "horos", "host", "a  b"},
        ReadCase{"DoubleQuotesRemoved", "[horos]\r\nhost= \" a \" \r\n", "horos", "host", " a "},
        ReadCase{"SingleQuotesRemoved", "[horos]\r\nhost='a'\r\n", "horos", "host", "a"},
        ReadCase{"OnlyOnePairRemoved", "[horos]\r\nhost=\"\"a\"\"\r\n", "horos", "host", "\"a\""},
        ReadCase{"MismatchedQuotesKept", "[horos]\r\nhost=\"a'\r\n", "horos", "host", "\"a'"},
        ReadCase{"LoneQuoteKept", "[horos]\r\nhost=\"\r\n", "horos", "host", "\""},
        ReadCase{"LineWithoutEqualsIsNoKey", "[horos]\r\nhost\r\nhost=b\r\n", "horos", "host", "b"},
        ReadCase{"HeaderWithoutCloseIsNoHeader", "[horos]\r\n[other\r\nhost=b\r\n", "horos", "host", "b"},
        ReadCase{"LfAndCrLineEnds", "[horos]\nport=1\rhost=b", "horos", "host", "b"},
        ReadCase{"ValueCutTo2047", "[horos]\r\nhost=" + long3000 + "\r\n", "horos", "host",
                 long3000.substr(0, 2047)},
        ReadCase{"QuotesRemovedBeforeTheCut", "[horos]\r\nhost=\"" + long3000 + "\"\r\n", "horos", "host",
                 long3000.substr(0, 2047)}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.Name); });

// One write case: the input text, the key and value written into the one section the test always
// uses, and the whole text expected back.
struct WriteCase {
    const char* Name;
    std::string Text;
    const char* Key;
    const char* Value;
    std::string Expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.Name;
}

class IniWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyTheKeysLine) {
    const WriteCase& c = GetParam();
    // The whole output is compared, so any change to other lines, their order or their line ends
    // fails. For example, OtherLinesKeptLineEndsMadeCrLf expects the lone LF and lone CR ends to
    // come back as CRLF.
    EXPECT_EQ(IniWriteString(c.Text, "horos", c.Key, c.Value), c.Expected);
}

// Where a key is missing, these cases expect it after the section's last non-blank line. In
// MissingKeyBeforeBlankLines, "port=1" lands after "host=a" and before the two blank lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWrite,
    testing::Values(
        WriteCase{"NewFile", "", "host", "", "[horos]\r\nhost=\r\n"},
        WriteCase{"ReplacedWhereItStands", "[horos]\r\nport=1\r\n host = old \r\nnode=n\r\n", "host", "new",
                  "[horos]\r\nport=1\r\nhost=new\r\nnode=n\r\n"},
        WriteCase{"KeyKeepsItsLetterCase", "[HOROS]\r\nHOST=old\r\n", "host", "x", "[HOROS]\r\nHOST=x\r\n"},
        WriteCase{"OnlyFirstKeyReplaced", "[horos]\r\nhost=a\r\nhost=b\r\n", "host", "x",
                  "[horos]\r\nhost=x\r\nhost=b\r\n"},
        WriteCase{"EmptyValueKeepsKey", "[horos]\r\nhost=a\r\n", "host", "", "[horos]\r\nhost=\r\n"},
        WriteCase{"MissingKeyEndsItsSection", "[horos]\r\nhost=a\r\n[other]\r\nport=9\r\n", "port", "8080",
                  "[horos]\r\nhost=a\r\nport=8080\r\n[other]\r\nport=9\r\n"},
        WriteCase{"MissingKeyBeforeBlankLines", "[horos]\r\nhost=a\r\n\r\n  \r\n[other]\r\n", "port", "1",
                  "[horos]\r\nhost=a\r\nport=1\r\n\r\n  \r\n[other]\r\n"},
        WriteCase{"MissingKeyInEmptySection", "[horos]\r\n\r\n[other]\r\n", "port", "1",
                  "[horos]\r\nport=1\r\n\r\n[other]\r\n"},
        WriteCase{"FirstMatchingSectionChanged", "[horos]\r\n[horos]\r\nport=9\r\n", "port", "1",
                  "[horos]\r\nport=1\r\n[horos]\r\nport=9\r\n"},
        WriteCase{"MissingSectionAtEnd", "; note\r\n[other]\r\nk=v\r\n", "host", "h",
                  "; note\r\n[other]\r\nk=v\r\n[horos]\r\nhost=h\r\n"},
        WriteCase{"LastLineWithoutEnd", "[other]\r\nk=v", "host", "h",
                  "[other]\r\nk=v\r\n[horos]\r\nhost=h\r\n"},
        WriteCase{"OtherLinesKeptLineEndsMadeCrLf", "[horos]\nodd line \r; c=1\rhost=a\n", "host", "b",
                  "[horos]\r\nodd line \r\n; c=1\r\nhost=b\r\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.Name); });

// Gives each file test its own folder under the system temp directory and deletes it, with
// everything in it, when the test ends.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "ini-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer it is given, which is why the
        // pattern's writable data() is passed, and returns that same buffer.
        Path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    fs::path Path;
};

std::string ReadFile(const fs::path& p) {
    // Binary mode keeps the CR bytes, so expected CRLF text compares exactly.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UpdateIniFile, WritesThroughASymbolicLink) {
    TempFolder tmp;
    const fs::path target = tmp.Path / "real.ini";
    const fs::path link = tmp.Path / "link.ini";
    // The temporary stream is closed at the end of the statement, so the target is complete before
    // the link is made.
    std::ofstream(target, std::ios::binary) << "[horos]\r\nhost=a\r\n";
    fs::create_symlink(target, link);

    UpdateIniFile(link.string(),
                  [](std::string_view text) { return IniWriteString(text, "horos", "host", "b"); });

    // The link must still be a link after the update, and the new text must be in the file it
    // points to.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(target), "[horos]\r\nhost=b\r\n");
}

TEST(UpdateIniFile, UnreadableFileRaisesAndIsLeftAlone) {
    TempFolder tmp;
    // The path is a folder, so it exists but cannot be read or replaced as a file.
    const fs::path path = tmp.Path / "Vestrak.ini"; // a folder: it exists but cannot be read as text
    fs::create_directory(path);
    // The file inside proves the folder was neither removed nor replaced by the failed write.
    std::ofstream(path / "keep", std::ios::binary) << "x";
    bool changeRan = false;
    try {
        UpdateIniFile(path.string(), [&](std::string_view text) {
            changeRan = true;
            // The folder is read as empty text, so the change still runs before the write fails.
            EXPECT_EQ(text, "");
            return std::string("[horos]\r\n");
        });
        // Reached only if UpdateIniFile returned without raising.
        ADD_FAILURE() << "no error raised";
    } catch (const Exception& e) {
        // The failure is reported as a write error naming the full path.
        EXPECT_EQ(e.Message(), "Unable to write to " + path.string());
    }
    EXPECT_TRUE(changeRan);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::exists(path / "keep"));
}

} // namespace
