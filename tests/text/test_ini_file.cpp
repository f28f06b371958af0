/*
 * Checks the profile-style reader and writer of settings text, and the function that rewrites a
 * settings file on disk. Table-driven suites pass text, section and key to Text::iniReadString and
 * Text::iniWriteString and compare the exact string that comes back, line ends included. The
 * on-disk tests build a real file, symbolic link, folder, FIFO or oversized file in a temporary
 * folder and call System::updateIniFile with a change function. They then check what that function
 * was given and what is left on disk. Calls that could block run through withinSeconds, so a hang
 * ends the test program instead of stalling the run.
 */
#include "text/IniFile.h"
#include "system/IniFileOnDisk.h"
#include "core/Exceptions.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// One reading case: the name doubles as the gtest case name, and expected is compared with what
// the reader returns for section and key in text.
struct ReadCase {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::string expected; // "<default>" when the default must come back
};

// Prints only the case name, so a failing parameter shows its name rather than the raw bytes of a
// 3000-character text.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsTheValueByTheProfileRules) {
    const ReadCase& c = GetParam();
    // The default is a marker string, so a case expecting "" proves the key was found with an
    // empty value rather than missing.
    EXPECT_EQ(Text::iniReadString(c.text, c.section, c.key, "<default>"), c.expected);
}

// Longer than the cut, so the value cases get only its first 2047 characters back.
const std::string long3000(3000, 'a');

// In QuotesRemovedBeforeTheCut the value is 3002 characters with its quotes; removing the pair
// first leaves 3000 letters, cut to 2047, so no quote is left at the end. The last lambda turns
// each case name into the test name, so names must be unique identifiers.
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
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// One writing case: value is written under key in the fixed section, and expected is the whole
// text that comes back.
struct WriteCase {
    const char* name;
    std::string text;
    const char* key;
    const char* value;
    std::string expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class IniWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyTheKeysLine) {
    const WriteCase& c = GetParam();
    // Compares the entire result, so any change outside the key's line, line ends included, fails
    // the case.
    EXPECT_EQ(Text::iniWriteString(c.text, "horos", c.key, c.value), c.expected);
}

// In MissingKeyBeforeBlankLines the new key goes right after the section's last key line, before
// the empty and blank-only lines, which stay as the gap before the next header. In
// OtherLinesKeptLineEndsMadeCrLf, LF and lone CR line ends both come back as CR LF.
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
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The change must land in the link's target while the link stays a link, so replacing the path
// with a new regular file would fail both checks.
TEST(UpdateIniFile, WritesThroughASymbolicLink) {
    TempFolder tmp;
    const fs::path target = tmp.path / "real.ini";
    const fs::path link = tmp.path / "link.ini";
    // Binary mode keeps the CR LF pairs exactly as written.
    std::ofstream(target, std::ios::binary) << "[horos]\r\nhost=a\r\n";
    fs::create_symlink(target, link);

    System::updateIniFile(link.string(),
                  [](std::string_view text) { return Text::iniWriteString(text, "horos", "host", "b"); });

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), "[horos]\r\nhost=b\r\n");
}

// Runs f on a thread of its own; a call still running after the limit ends the test program,
// since a hang is the fault these tests look for.
template <class F> void withinSeconds(int seconds, F f) {
    // Shared with the detached thread, so the promise stays alive for its set_value even after
    // this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Detached so a thread stuck in a blocking call is never joined; the caller's by-reference
    // captures stay valid because this function waits until f finishes or the program ends.
    std::thread([done, f]() mutable {
        f();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still running after " << seconds << " s";
        std::fflush(stdout);
        // _Exit ends the process without destructors or joins, which a blocked thread would stall;
        // stdout is flushed first so the failure text is not lost.
        std::_Exit(1);
    }
}

// A path that cannot serve as a settings file: make creates it, and check confirms the failed
// update left it as it was.
struct UnusableCase {
    const char* name;
    std::function<void(const fs::path& path)> make;  // puts the thing at path
    std::function<void(const fs::path& path)> check; // that it is still as it was
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableIniFile : public testing::TestWithParam<UnusableCase> {};

// Expects the change function to run on empty text, then the write to fail with the path named in
// the message, all within five seconds.
TEST_P(UnusableIniFile, RaisesAtOnceAndIsLeftAlone) {
    const UnusableCase& c = GetParam();
    TempFolder tmp;
    const fs::path path = tmp.path / "Vestrak.ini";
    c.make(path);
    bool changeRan = false;
    std::string message;
    withinSeconds(5, [&] {
        try {
            System::updateIniFile(path.string(), [&](std::string_view text) {
                changeRan = true;
                EXPECT_EQ(text, "");
                return std::string("[horos]\r\n");
            });
        } catch (const Core::Exception& e) {
            message = e.message();
        }
    });
    // message stays empty when nothing is thrown, so a call that returns normally fails here.
    EXPECT_EQ(message, "Unable to write to " + path.string());
    EXPECT_TRUE(changeRan);
    c.check(path);
}

// Twice the size of the one-mebibyte file that AFileOfOneMebibyteIsStillRead shows is read; this
// case expects it to be refused and left unchanged.
const std::string kTwoMebibytes = "[horos]\r\nhost=a\r\n" + std::string(2 * 1024 * 1024, ';');

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableIniFile,
    testing::Values(
        UnusableCase{"Folder",
                     [](const fs::path& p) {
                         fs::create_directory(p);
                         // A file inside the folder lets check tell the folder was not removed and
                         // recreated empty.
                         std::ofstream(p / "keep", std::ios::binary) << "x";
                     },
                     [](const fs::path& p) {
                         EXPECT_TRUE(fs::is_directory(p));
                         EXPECT_TRUE(fs::exists(p / "keep"));
                     }},
        // Opening a FIFO for reading waits for a writer that never comes.
        UnusableCase{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                     [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(p)); }},
        // Reading it never ends.
        UnusableCase{"LinkToDevZero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                     [](const fs::path& p) {
                         EXPECT_TRUE(fs::is_symlink(p));
                         EXPECT_EQ(fs::read_symlink(p), "/dev/zero");
                     }},
        UnusableCase{"TwoMebibytes",
                     [](const fs::path& p) { std::ofstream(p, std::ios::binary) << kTwoMebibytes; },
                     [](const fs::path& p) { EXPECT_EQ(readFile(p), kTwoMebibytes); }}),
    [](const testing::TestParamInfo<UnusableCase>& info) { return std::string(info.param.name); });

TEST(UpdateIniFile, AFileOfOneMebibyteIsStillRead) {
    TempFolder tmp;
    const fs::path path = tmp.path / "Vestrak.ini";
    const std::string head = "[horos]\r\nhost=a\r\n";
    // The text is exactly 1048576 bytes: the 17-byte head, 1048557 semicolons and the closing CR
    // LF.
    const std::string text = head + std::string(1024 * 1024 - head.size() - 2, ';') + "\r\n";
    std::ofstream(path, std::ios::binary) << text;
    std::string seen;
    System::updateIniFile(path.string(), [&](std::string_view t) {
        seen = t;
        // Returning the text unchanged leaves the file's content the same; only what the change
        // function was given is checked.
        return std::string(t);
    });
    EXPECT_EQ(seen, text);
}

} // namespace
