/*
 * Tests the settings file from several sides. portFromText reduces a port text to 16 bits.
 * loadSettingsFrom reads the [horos] values, puts them into effect and writes the file back in
 * normal form. A file or folder that cannot be written raises an error, and concurrent, killed or
 * racing writers must still leave one whole file. Further groups cover where the file lives (the
 * XDG folders, the file beside the executable, the administrator's seed) and the refusal of a
 * folder or file the user does not own, before anything is written. Most cases work in a
 * TempFolder and compare files byte for byte with readFile.
 */
#include "app/Settings.h"
#include "app/SettingsInEffect.h"
#include "system/XdgFolders.h"
#include "rules/BrowserEndpoint.h"
#include "core/Exceptions.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Only the three [horos] values are compared, so browserOrigins plays no part in these checks.
auto fields(const Rules::HorosSettings& s) {
    return std::make_tuple(s.horosHost, s.horosPort, s.horosNode);
}

// Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file-type bits. A
// failed stat counts as a test failure and gives mode 0.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// ---- the port conversion ----

struct PortCase {
    // The text given to portFromText.
    const char* text;
    // The 16-bit port it must give.
    std::uint16_t port;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class PortConversion : public testing::TestWithParam<PortCase> {};

// A text that is a signed 32-bit integer is taken modulo 65536. For example, 70000 - 65536 = 4464,
// 655535 - 10 × 65536 = 175, and -1 gives 65535. Leading blanks and a plus sign are accepted, and
// hex is accepted after 0x, 0X, $, x or X, e.g. 0x10068 = 65640, which gives 104.
TEST_P(PortConversion, ReducesA32BitIntegerTo16Bits) {
    EXPECT_EQ(Rules::portFromText(GetParam().text), GetParam().port) << "text: \"" << GetParam().text << '"';
}

// The second group ends in 8080. It holds fractions, exponents, inner blanks, doubled signs, a
// prefix with no digits, a bad hex digit, and values just outside the 32-bit range: 2147483648,
// -2147483649 and 0x100000000.
INSTANTIATE_TEST_SUITE_P(
    Table, PortConversion,
    testing::Values(PortCase{"8080", 8080}, PortCase{"104", 104}, PortCase{"0", 0}, PortCase{"0008080", 8080},
                    PortCase{"+80", 80}, PortCase{"  80", 80}, PortCase{"-1", 65535}, PortCase{"70000", 4464},
                    PortCase{"65536", 0}, PortCase{"655535", 175}, PortCase{"2147483647", 65535},
                    PortCase{"-2147483648", 0}, PortCase{"0x1F90", 8080}, PortCase{"0X1f90", 8080},
                    PortCase{"$1F90", 8080}, PortCase{"x1F90", 8080}, PortCase{"X1F90", 8080},
                    PortCase{"-0x1", 65535}, PortCase{"0xFFFFFFFF", 65535}, PortCase{"0x10068", 104},
                    // Not an integer, or outside the 32-bit range: the default.
                    PortCase{"", 8080}, PortCase{"abc", 8080}, PortCase{"8080,5", 8080},
                    PortCase{"80.0", 8080}, PortCase{"1e3", 8080}, PortCase{"80 80", 8080},
                    PortCase{"- 1", 8080}, PortCase{"--1", 8080}, PortCase{"-", 8080}, PortCase{"0x", 8080},
                    PortCase{"$", 8080}, PortCase{"0x1G", 8080}, PortCase{"2147483648", 8080},
                    PortCase{"-2147483649", 8080}, PortCase{"99999999999", 8080},
                    PortCase{"0x100000000", 8080}));

// ---- loading: what is read and how the file comes back ----

struct LoadCase {
    // Names the row in gtest's output.
    const char* name;
    const char* before; // nullptr: no file
    // The values the load must return and put into effect.
    Rules::HorosSettings read;
    // The exact bytes the file must hold after the load.
    std::string after;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class Load : public testing::TestWithParam<LoadCase> {};

// Creates the file when the row has text, or leaves it absent. A load must then return the row's
// values, put the same values in SettingsInEffect and leave exactly `after` on disk. The second
// load checks that the normal form is a fixed point.
TEST_P(Load, ReadsThenWritesTheFileBackInNormalForm) {
    const LoadCase& c = GetParam();
    TempFolder tmp;
    if (c.before)
        writeFile(tmp.ini(), c.before);

    App::SettingsInEffect inEffect;
    EXPECT_EQ(fields(App::loadSettingsFrom(tmp.ini().string(), inEffect)), fields(c.read));
    EXPECT_EQ(fields(inEffect.values()), fields(c.read));
    EXPECT_EQ(readFile(tmp.ini()), c.after);
    // A second load finds the normal form and leaves it as it is.
    EXPECT_EQ(fields(App::loadSettingsFrom(tmp.ini().string())), fields(c.read));
    EXPECT_EQ(readFile(tmp.ini()), c.after);
}

// 150 characters whose last 50 differ from the first 100, so the HostCutTo100 row shows the host
// is cut to its first 100 characters, both as read and as written back.
const std::string host150 = std::string(100, 'h') + std::string(50, 'x');
const std::string host150Text = "[horos]\r\nhost=" + host150 + "\r\nport=8080\r\nnode=n\r\n";

// The rows give the normal form. Lines end in CRLF, and each key is written as key=value without
// blanks or surrounding quotes. The port is rewritten as its reduced decimal. Missing [horos] keys
// are added after those present, in the order host, port, node. A missing section is appended at
// the end. Other sections and repeated lines stay as they are, the first host line wins, and
// section and key names match in any case.
INSTANTIATE_TEST_SUITE_P(
    Table, Load,
    testing::Values(LoadCase{"NoFile", nullptr, {"", 8080, ""}, "[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n"},
                    LoadCase{"Complete",
                             "[horos]\r\nhost=pacs\r\nport=104\r\nnode=PACS\r\n",
                             {"pacs", 104, "PACS"},
                             "[horos]\r\nhost=pacs\r\nport=104\r\nnode=PACS\r\n"},
                    LoadCase{"HostCutTo100",
                             host150Text.c_str(),
                             {std::string(100, 'h'), 8080, "n"},
                             "[horos]\r\nhost=" + std::string(100, 'h') + "\r\nport=8080\r\nnode=n\r\n"},
                    LoadCase{"PortNotAnInteger",
                             "[horos]\r\nhost=h\r\nport=abc\r\nnode=\r\n",
                             {"h", 8080, ""},
                             "[horos]\r\nhost=h\r\nport=8080\r\nnode=\r\n"},
                    LoadCase{"PortEmpty",
                             "[horos]\r\nport=\r\n",
                             {"", 8080, ""},
                             "[horos]\r\nport=8080\r\nhost=\r\nnode=\r\n"},
                    LoadCase{"PortWithFraction",
                             "[horos]\r\nport=8080,5\r\n",
                             {"", 8080, ""},
                             "[horos]\r\nport=8080\r\nhost=\r\nnode=\r\n"},
                    LoadCase{"PortInHexAndAbove16Bits",
                             "[horos]\r\nport= 0x1F90 \r\n[other]\r\nport=70000\r\n",
                             {"", 8080, ""},
                             "[horos]\r\nport=8080\r\nhost=\r\nnode=\r\n[other]\r\nport=70000\r\n"},
                    LoadCase{"PortReduced",
                             "[horos]\r\nport=70000\r\n",
                             {"", 4464, ""},
                             "[horos]\r\nport=4464\r\nhost=\r\nnode=\r\n"},
                    LoadCase{"BlanksAndQuotesRemoved",
                             "[horos]\r\nhost =  \"pacs.example\"  \r\nnode='N 1'\r\n",
                             {"pacs.example", 8080, "N 1"},
                             "[horos]\r\nhost=pacs.example\r\nnode=N 1\r\nport=8080\r\n"},
                    LoadCase{"OtherCaseAndSecondHostLine",
                             "[HOROS]\nHOST=a\nhost=b\nPort=1\n",
                             {"a", 1, ""},
                             "[HOROS]\r\nHOST=a\r\nhost=b\r\nPort=1\r\nnode=\r\n"},
                    LoadCase{"SectionMissing",
                             "[other]\r\nhost=x\r\n",
                             {"", 8080, ""},
                             "[other]\r\nhost=x\r\n[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n"}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// saveSettingsTo writes the three texts exactly as given, blanks and fraction included, and leaves
// the values in effect untouched. Only the next load trims the host, reads "8080,5" as no integer
// (so 8080), empties the node and writes the normal form.
TEST(Settings, SaveWritesTheTextsAsGivenAndLeavesTheLoadedValuesAlone) {
    TempFolder tmp;
    const std::string path = tmp.ini().string();
    App::saveSettingsTo(path, "pacs", "1000", "N");
    EXPECT_EQ(readFile(tmp.ini()), "[horos]\r\nhost=pacs\r\nport=1000\r\nnode=N\r\n");
    App::SettingsInEffect inEffect;
    // Puts pacs, 1000 and N into effect, so the check after the second save can show that the save
    // changed none of them.
    App::loadSettingsFrom(path, inEffect);

    App::saveSettingsTo(path, " new host ", "8080,5", "");
    EXPECT_EQ(readFile(tmp.ini()), "[horos]\r\nhost= new host \r\nport=8080,5\r\nnode=\r\n");
    EXPECT_EQ(fields(inEffect.values()), fields(Rules::HorosSettings{"pacs", 1000, "N"}));

    // The next load takes the new texts, with the fraction read as no integer at all.
    EXPECT_EQ(fields(App::loadSettingsFrom(path)), fields(Rules::HorosSettings{"new host", 8080, ""}));
    EXPECT_EQ(readFile(tmp.ini()), "[horos]\r\nhost=new host\r\nport=8080\r\nnode=\r\n");
}

// ---- files and folders that cannot be written ----

struct UnwritableCase {
    // Names the row in gtest's output.
    const char* name;
    const char* before;  // nullptr: no file
    // Applied with fs::permissions after the file is written.
    unsigned fileMode;   // 0: leave as created
    bool readOnlyFolder; // the folder loses its write bits
    bool missingFolder;  // the file's folder does not exist
    // The values the failed load must still have put into effect.
    Rules::HorosSettings read;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class Unwritable : public testing::TestWithParam<UnwritableCase> {};

// Each row stops the write a different way. The load must put into effect what it read, then raise
// "Unable to write to" with the full path. The save must raise the same text. The file must keep
// its bytes, or stay absent, and no temporary file may be left in the folder.
TEST_P(Unwritable, RaisesWithTheFullPathAndKeepsTheFile) {
    const UnwritableCase& c = GetParam();
    if (c.readOnlyFolder && ::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    TempFolder tmp;
    // For MissingFolder the path runs through "gone", which is never made, so there is no file
    // before and none after.
    const fs::path ini = c.missingFolder ? tmp.path / "gone" / "Vestrak.ini" : tmp.ini();
    if (c.before)
        writeFile(ini, c.before);
    if (c.fileMode)
        fs::permissions(ini, static_cast<fs::perms>(c.fileMode));
    if (c.readOnlyFolder)
        fs::permissions(tmp.path, fs::perms::owner_read | fs::perms::owner_exec);

    // The whole message is compared, so the path must be the full one given to the load.
    const std::string expected = "Unable to write to " + ini.string();
    App::SettingsInEffect inEffect;
    try {
        App::loadSettingsFrom(ini.string(), inEffect);
        ADD_FAILURE() << "load raised no error";
    } catch (const Core::Exception& e) {
        EXPECT_EQ(e.message(), expected);
    }
    // Compared after the exception, so the values read count even though the write failed.
    EXPECT_EQ(fields(inEffect.values()), fields(c.read)) << "the values read are in effect";
    try {
        App::saveSettingsTo(ini.string(), "x", "1", "y");
        ADD_FAILURE() << "save raised no error";
    } catch (const Core::Exception& e) {
        EXPECT_EQ(e.message(), expected);
    }

    if (c.before)
        EXPECT_EQ(readFile(ini), c.before);
    else
        EXPECT_FALSE(fs::exists(ini));
    // Gives the folder back its owner bits so the listing below and TempFolder's cleanup can read
    // and remove it.
    fs::permissions(tmp.path, fs::perms::owner_all, fs::perm_options::add);
    // Only the file itself, or nothing for MissingFolder, so whatever the rewrite made beside the
    // file must be gone after a failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()),
              c.missingFolder ? 0 : 1)
        << "no new file left behind";
}

// ReadOnlyFileAlreadyNormal raises as well, so a read-only file is an error even when its text
// needs no rewrite.
INSTANTIATE_TEST_SUITE_P(
    Table, Unwritable,
    testing::Values(
        UnwritableCase{
            "ReadOnlyFileToNormalise", "[horos]\r\nhost= h1 \r\n", 0444, false, false, {"h1", 8080, ""}},
        UnwritableCase{"ReadOnlyFileAlreadyNormal",
                       "[horos]\r\nhost=h2\r\nport=104\r\nnode=n\r\n",
                       0444,
                       false,
                       false,
                       {"h2", 104, "n"}},
        UnwritableCase{"ReadOnlyFolder", "[horos]\r\nhost= h3 \r\n", 0, true, false, {"h3", 8080, ""}},
        UnwritableCase{"MissingFolder", nullptr, 0, false, true, {"", 8080, ""}}),
    [](const testing::TestParamInfo<UnwritableCase>& info) { return std::string(info.param.name); });

// A new file follows the umask: 0666 masked with 022 gives 0644. After that, each rewrite of an
// existing file must keep that file's own mode, even the unusual 0606, instead of taking one from
// the umask.
TEST(Settings, RewriteKeepsThePermissionBits) {
    TempFolder tmp;
    // umask is per process, so it is set only around the load and restored at once.
    const mode_t oldMask = ::umask(022);
    App::loadSettingsFrom(tmp.ini().string());
    ::umask(oldMask);
    EXPECT_EQ(modeOf(tmp.ini()), 0644u) << "a new file follows the umask";

    // Each mode is set on a file whose host has blanks, so every load in the loop must really
    // rewrite it.
    for (unsigned mode : {0600u, 0640u, 0664u, 0606u}) {
        writeFile(tmp.ini(), "[horos]\r\nhost= h \r\n");
        fs::permissions(tmp.ini(), static_cast<fs::perms>(mode));
        App::loadSettingsFrom(tmp.ini().string());
        EXPECT_EQ(modeOf(tmp.ini()), mode);
        EXPECT_EQ(readFile(tmp.ini()), "[horos]\r\nhost=h\r\nport=8080\r\nnode=\r\n");
    }
}

// ---- concurrency and interruption ----

const std::string formA = "[horos]\r\nhost=pacs\r\nport=8080\r\nnode=N\r\n";
// Two complete normal-form files. The file on disk, each load and the shared copy must always
// equal one of them, never a mix.
const std::string formB = "[horos]\r\nhost=other.host\r\nport=104\r\nnode=NODE2\r\n";
const Rules::HorosSettings valuesA{"pacs", 8080, "N"};
const Rules::HorosSettings valuesB{"other.host", 104, "NODE2"};

// True when the three values are exactly those of form A or form B.
bool isOneOfTheForms(const Rules::HorosSettings& s) {
    return fields(s) == fields(valuesA) || fields(s) == fields(valuesB);
}

// b true saves form B, otherwise form A; the port goes in as text, as the dialog gives it.
void saveForm(const std::string& path, bool b) {
    if (b)
        App::saveSettingsTo(path, valuesB.horosHost, "104", valuesB.horosNode);
    else
        App::saveSettingsTo(path, valuesA.horosHost, "8080", valuesA.horosNode);
}

// Starts from form A, loaded into inEffect, so the shared copy holds a whole form before any
// thread runs.
TEST(Settings, ConcurrentLoadsAndSavesKeepTheFileWhole) {
    TempFolder tmp;
    const std::string path = tmp.ini().string();
    writeFile(tmp.ini(), formA);
    App::SettingsInEffect inEffect;
    App::loadSettingsFrom(path, inEffect);

    // Atomic because every thread reads or increments them.
    std::atomic<bool> running{true};
    std::atomic<int> badLoads{0}, badFiles{0}, badCopies{0}, errors{0};
    std::vector<std::thread> observers;
    // The file as any other program sees it, and the shared copy, while the writers run.
    observers.emplace_back([&] {
        while (running) {
            const std::string text = readFile(tmp.ini());
            if (text != formA && text != formB)
                ++badFiles;
        }
    });
    // Copies inEffect without pause while loads replace it; a copy that is neither form means
    // readers saw a value half replaced.
    observers.emplace_back([&] {
        while (running) {
            const Rules::HorosSettings s = inEffect.values();
            if (!isOneOfTheForms(s))
                ++badCopies;
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < 64; ++t) {
        // t is captured by value so each worker keeps its own index. Even workers save, and (t / 2
        // + i) % 2 makes neighbouring savers write different forms in the same round; odd workers
        // load into the shared inEffect.
        workers.emplace_back([&, t] {
            try {
                for (int i = 0; i < 20; ++i) {
                    if (t % 2 == 0)
                        saveForm(path, (t / 2 + i) % 2 == 1);
                    else if (!isOneOfTheForms(App::loadSettingsFrom(path, inEffect)))
                        ++badLoads;
                }
            } catch (const std::exception&) {
                ++errors;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // The observers stop only after every worker has joined, so they watch the whole run.
    running = false;
    for (auto& o : observers)
        o.join();

    EXPECT_EQ(errors, 0);
    EXPECT_EQ(badLoads, 0);
    EXPECT_EQ(badFiles, 0) << "the file was seen empty, truncated or mixed";
    EXPECT_EQ(badCopies, 0);
    const std::string final = readFile(tmp.ini());
    EXPECT_TRUE(final == formA || final == formB) << final;
}

// In each of 25 rounds a child process saves the two forms in an endless loop and is killed after
// 500 to 4499 µs. The file it leaves must still be one whole form.
TEST(Settings, AKilledWriterLeavesAWholeFile) {
    TempFolder tmp;
    const std::string path = tmp.ini().string();
    writeFile(tmp.ini(), formA);
    // A fixed seed gives the same kill delays on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit, so it never returns into gtest or runs the parent's
        // exit handlers.
        if (child == 0) {
            for (bool b = true;; b = !b) {
                try {
                    saveForm(path, b);
                } catch (...) {
                    ::_exit(1);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 4000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A normal exit would mean a save threw, not that the kill cut the writer short.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
        const std::string text = readFile(tmp.ini());
        // Read after the child is gone, so nothing is still writing.
        ASSERT_TRUE(text == formA || text == formB) << "round " << round << ": \"" << text << '"';
    }
}

// ---- where the file lives ----

struct ConfigFolderCase {
    const char* name;
    // The value of XDG_CONFIG_HOME.
    const char* xdgConfigHome; // nullptr: unset
    const char* home;
    // The expected folder, ending in one slash, or empty when none can be formed.
    const char* folder;
};

void PrintTo(const ConfigFolderCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigFolder : public testing::TestWithParam<ConfigFolderCase> {};

// xdgConfigHome gets the environment values as arguments, so no real environment variable is
// touched.
TEST_P(ConfigFolder, FollowsTheXdgRules) {
    EXPECT_EQ(System::xdgConfigHome(GetParam().xdgConfigHome, GetParam().home), GetParam().folder);
}

// An absolute XDG_CONFIG_HOME is used, with repeated trailing slashes cut to one. An unset, empty
// or relative one falls back to HOME plus ".config/", with one slash between them. An empty HOME,
// or a relative HOME with a relative XDG value, gives an empty result.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFolder,
    testing::Values(ConfigFolderCase{"XdgConfigHome", "/srv/cfg", "/home/ana", "/srv/cfg/"},
                    ConfigFolderCase{"XdgConfigHomeWithSlashes", "/srv/cfg//", "/home/ana", "/srv/cfg/"},
                    ConfigFolderCase{"XdgConfigHomeIsRoot", "/", "/home/ana", "/"},
                    ConfigFolderCase{"XdgConfigHomeUnset", nullptr, "/home/ana", "/home/ana/.config/"},
                    ConfigFolderCase{"XdgConfigHomeEmpty", "", "/home/ana/", "/home/ana/.config/"},
                    ConfigFolderCase{"XdgConfigHomeRelative", "cfg", "/home/ana", "/home/ana/.config/"},
                    ConfigFolderCase{"HomeIsRoot", nullptr, "/", "/.config/"},
                    ConfigFolderCase{"NoHome", nullptr, "", ""},
                    ConfigFolderCase{"RelativeHome", "rel", "home/ana", ""}),
    [](const testing::TestParamInfo<ConfigFolderCase>& info) { return std::string(info.param.name); });

// The default normal form, written when there is no administrator file.
const std::string defaultForm = "[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n";
// LF line ends, blanks around a value and a hex port. The created copy keeps these bytes as they
// are, and a load then reads 0x68 as 104 and trims the host.
const std::string administratorText = "[horos]\nhost = pacs.example \nport=0x68\n";

struct CreateCase {
    const char* name;
    // Written beside the executable.
    const char* seed;     // text of the administrator's file; nullptr: none
    const char* existing; // the user's file before; nullptr: none
    std::string created;  // the user's file afterwards
    Rules::HorosSettings loaded; // what the load that follows reads
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateUserFile : public testing::TestWithParam<CreateCase> {};

// createSettingsFileIfMissing copies the administrator's file byte for byte, or writes the default
// form when there is none, and does nothing when the user's file exists. When it creates the file,
// each folder it makes, from home down to Vestrak, must get mode 0700, and only the file may be
// left in its folder.
TEST_P(CreateUserFile, SeedsAMissingFileOnly) {
    const CreateCase& c = GetParam();
    TempFolder tmp;
    const fs::path seed = tmp.path / "bin" / "Vestrak.ini";
    fs::create_directory(tmp.path / "bin");
    if (c.seed)
        writeFile(seed, c.seed);
    const fs::path user = tmp.path / "home" / ".config" / "Vestrak" / "Vestrak.ini";
    if (c.existing) {
        fs::create_directories(user.parent_path());
        writeFile(user, c.existing);
    }

    App::createSettingsFileIfMissing(user.string(), seed.string());
    EXPECT_EQ(readFile(user), c.created);
    // The load after the creation reads the copied text, which shows the seed's values reach the
    // user.
    EXPECT_EQ(fields(App::loadSettingsFrom(user.string())), fields(c.loaded));
    if (!c.existing) {
        for (const fs::path& folder :
             {user.parent_path(), user.parent_path().parent_path(), tmp.path / "home"})
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        EXPECT_EQ(std::distance(fs::directory_iterator(user.parent_path()), fs::directory_iterator()), 1)
            << "nothing left beside the file";
    }
    // The seed is compared with its text afterwards, so creation opened it only to read.
    if (c.seed) {
        EXPECT_EQ(readFile(seed), c.seed) << "the administrator's file is only read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateUserFile,
    testing::Values(CreateCase{"NoAdministratorFile", nullptr, nullptr, defaultForm, {"", 8080, ""}},
                    CreateCase{"FromTheAdministratorFile",
                               administratorText.c_str(),
                               nullptr,
                               administratorText,
                               {"pacs.example", 104, ""}},
                    CreateCase{"ExistingFileKept",
                               administratorText.c_str(),
                               "[horos]\r\nhost=mine\r\n",
                               "[horos]\r\nhost=mine\r\n",
                               {"mine", 8080, ""}}),
    [](const testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

// With umask 0277 a folder made by the default mode would get 0777 & ~0277 = 0500, with no write
// for its owner. Vestrak must still be 0700, and cfg, which was already there, must keep 0755, so
// modes are set only on folders that are created.
TEST(Settings, ExistingFoldersKeepTheirModes) {
    TempFolder tmp;
    fs::create_directory(tmp.path / "cfg");
    fs::permissions(tmp.path / "cfg", static_cast<fs::perms>(0755));
    // The seed path does not exist, so the default form is written.
    const mode_t oldMask = ::umask(0277); // would leave new folders unusable without the explicit mode
    App::createSettingsFileIfMissing((tmp.path / "cfg" / "Vestrak" / "Vestrak.ini").string(),
                                "/nonexistent/x.ini");
    ::umask(oldMask);
    EXPECT_EQ(modeOf(tmp.path / "cfg"), 0755u);
    EXPECT_EQ(modeOf(tmp.path / "cfg" / "Vestrak"), 0700u);
    EXPECT_TRUE(fs::exists(tmp.path / "cfg" / "Vestrak" / "Vestrak.ini"));
}

// A seed that exists but cannot be read raises "Unable to read" with its path and creates no user
// file, so the defaults never take the place of an administrator's file.
TEST(Settings, AnAdministratorFileThatCannotBeReadIsReportedNotReplacedByTheDefault) {
    TempFolder tmp;
    const fs::path seed = tmp.path / "Vestrak.ini";
    fs::create_directory(seed); // unreadable as a file, for root too
    const fs::path user = tmp.path / "cfg" / "Vestrak" / "Vestrak.ini";
    try {
        App::createSettingsFileIfMissing(user.string(), seed.string());
        ADD_FAILURE() << "no error raised";
    } catch (const Core::Exception& e) {
        EXPECT_EQ(e.message(), "Unable to read " + seed.string());
    }
    // Not even the empty user file or its folder remain after the failure.
    EXPECT_FALSE(fs::exists(user));
}

// Creation raises nothing when its folder cannot be made. The load that follows reports the
// problem as "Unable to write to" with the user file's path.
TEST(Settings, AFolderThatCannotBeMadeLeavesTheErrorToTheLoad) {
    TempFolder tmp;
    writeFile(tmp.path / "file", "x"); // a path through a regular file fails for root too
    const fs::path user = tmp.path / "file" / "Vestrak" / "Vestrak.ini";
    EXPECT_NO_THROW(App::createSettingsFileIfMissing(user.string(), "/nonexistent/x.ini"));
    try {
        App::loadSettingsFrom(user.string());
        ADD_FAILURE() << "no error raised";
    } catch (const Core::Exception& e) {
        EXPECT_EQ(e.message(), "Unable to write to " + user.string());
    }
}

// Several processes (this user's instances in two sessions) and threads (requests arriving
// together) find the file missing at once. Exactly one creation may take effect: every caller
// must afterwards see the same file (inode), whole. The administrator's text is long and puts its
// keys last, so a half-written file would read as the defaults; it is in normal form, so the
// loads leave the file in place.
TEST(Settings, CreationsAtOnceMakeOneWholeFile) {
    // Processes are forked before any thread starts, so the test runs under the sanitizers too.
    constexpr int processes = 8;
    constexpr int threads = 4;
    // 100000 bytes of semicolons before the section, so only a complete copy reaches the host line
    // that says admin.
    const std::string seedText =
        std::string(100000, ';') + "\r\n[horos]\r\nhost=admin\r\nport=104\r\nnode=N\r\n";
    for (int round = 0; round < 5; ++round) {
        TempFolder tmp;
        const std::string seed = (tmp.path / "Vestrak.ini").string();
        writeFile(seed, seedText);
        const std::string user = (tmp.path / "cfg" / "Vestrak" / "Vestrak.ini").string();
        // go releases the children. Each blocks reading it until every write end is closed, and
        // the read then returns end of file. seen carries each caller's inode back to the parent.
        int go[2], seen[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(seen), 0);
        // Creates the file, reports the inode found under its name (8 bytes: one atomic pipe
        // write) and loads it. False when the load did not find the administrator's values.
        const auto createAndLoad = [&] {
            try {
                App::createSettingsFileIfMissing(user, seed);
                struct stat st {};
                ::stat(user.c_str(), &st);
                // A failed stat leaves st_ino at zero, which then cannot match the final inode.
                const std::uint64_t inode = st.st_ino;
                (void)!::write(seen[1], &inode, sizeof inode);
                // True only when the load found the administrator's host, so a half-copied file
                // fails.
                return App::loadSettingsFrom(user).horosHost == "admin";
            } catch (...) {
                return false;
            }
        };

        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child closes its inherited write end of go; otherwise its own descriptor would
            // keep the read below from ever seeing end of file.
            if (child == 0) {
                ::close(go[1]);
                char byte;
                (void)!::read(go[0], &byte, 1); // all start when the pipe closes
                ::_exit(createAndLoad() ? 0 : 1);
            }
            children.push_back(child);
        }
        // The threads spin on start, so they begin at about the moment the children are released.
        std::atomic<bool> start{false};
        std::atomic<int> badLoads{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (!start)
                    std::this_thread::yield();
                if (!createAndLoad())
                    ++badLoads;
            });
        }
        ::close(go[0]);
        ::close(go[1]);
        start = true;
        for (auto& w : workers)
            w.join();
        ::close(seen[1]);
        // Each child must have exited with status 0, which means its load saw the whole
        // administrator file.
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "round " << round << ": half a file read";
        }
        EXPECT_EQ(badLoads, 0) << "round " << round << ": half a file read";

        struct stat last {};
        ASSERT_EQ(::stat(user.c_str(), &last), 0);
        std::uint64_t inode = 0;
        int count = 0;
        // Reads 8-byte records until every write end is closed. The parent's end was closed above,
        // each child's closed when it exited, and the threads wrote through the parent's end
        // before they were joined. read then returns 0 and the loop ends.
        while (::read(seen[0], &inode, sizeof inode) == sizeof inode) {
            ++count;
            EXPECT_EQ(inode, last.st_ino) << "round " << round << ": a creation replaced the file";
        }
        ::close(seen[0]);
        // One record per caller, 8 + 4 = 12, each with the inode the file has at the end, so no
        // creation replaced another caller's file.
        EXPECT_EQ(count, processes + threads);
        // The file is the seed's text byte for byte, and nothing else is left in its folder.
        EXPECT_EQ(readFile(user), seedText);
        EXPECT_EQ(
            std::distance(fs::directory_iterator(fs::path(user).parent_path()), fs::directory_iterator()), 1)
            << "nothing left beside the file";
    }
}

} // namespace

// ---- where an installed copy finds its defaults ----

namespace {

// isInstalledCopy takes the path of an executable. The system's env counts. A copy of it in a
// temporary folder does not, and neither does a path that does not exist. A link counts as the
// file it resolves to.
TEST(InstalledCopy, IsAnExecutableUnderASystemPrefixThatOnlyRootCanReplace) {
    // Debian's own programs are installed copies; a root-owned copy in a temporary folder (as the
    // tests run the program) is a portable one, and so is a path that does not exist.
    EXPECT_TRUE(App::isInstalledCopy("/usr/bin/env"));
    TempFolder tmp;
    fs::copy_file("/usr/bin/env", tmp.path / "env");
    EXPECT_FALSE(App::isInstalledCopy((tmp.path / "env").string()));
    EXPECT_FALSE(App::isInstalledCopy((tmp.path / "missing").string()));
    // Links are resolved: what runs is the installed file.
    fs::create_symlink("/usr/bin/env", tmp.path / "link");
    EXPECT_TRUE(App::isInstalledCopy((tmp.path / "link").string()));
}

struct DefaultsCase {
    const char* name;
    // Joined with ':' in this order.
    std::vector<const char*> folders; // of $XDG_CONFIG_DIRS, relative to the scratch folder
    // Folders, relative to the scratch folder, that are given a Vestrak/Vestrak.ini.
    std::vector<const char*> haveFile;
    const char* expected; // relative to the scratch folder
};

void PrintTo(const DefaultsCase& c, std::ostream* os) {
    *os << c.name;
}

class AdministratorDefaults : public testing::TestWithParam<DefaultsCase> {};

// Builds a colon-separated list, parses it with xdgConfigDirs, and expects the first listed folder
// that holds Vestrak/Vestrak.ini. When none holds it, the expected result is Vestrak.ini in the
// executable's folder, which here is never created.
TEST_P(AdministratorDefaults, FirstConfigFolderWithTheFileElseBesideTheExecutable) {
    const DefaultsCase& c = GetParam();
    TempFolder tmp;
    std::string list;
    for (const char* folder : c.folders) {
        if (!list.empty())
            list += ':';
        // A relative entry stays relative: it is invalid in the list and passed over.
        list += folder[0] == '.' ? std::string(folder) : (tmp.path / folder).string();
    }
    for (const char* folder : c.haveFile) {
        fs::create_directories(tmp.path / folder / "Vestrak");
        writeFile(tmp.path / folder / "Vestrak" / "Vestrak.ini", "[horos]\r\nhost=admin\r\n");
    }
    const std::string exeFolder = (tmp.path / "bin").string() + "/";
    EXPECT_EQ(App::administratorDefaultsFile(System::xdgConfigDirs(list.c_str()), exeFolder),
              (tmp.path / c.expected).string());
}

// RelativeEntryPassedOver gives "./a" as it stands and never creates a file in it, so the result b
// shows the relative entry was skipped and not misread as a folder under the scratch folder.
INSTANTIATE_TEST_SUITE_P(
    Table, AdministratorDefaults,
    testing::Values(DefaultsCase{"FirstFolder", {"a", "b"}, {"a", "b"}, "a/Vestrak/Vestrak.ini"},
                    DefaultsCase{"LaterFolder", {"a", "b"}, {"b"}, "b/Vestrak/Vestrak.ini"},
                    DefaultsCase{"NoneBesideTheExecutable", {"a", "b"}, {}, "bin/Vestrak.ini"},
                    DefaultsCase{"RelativeEntryPassedOver", {"./a", "b"}, {"b"}, "b/Vestrak/Vestrak.ini"}),
    [](const testing::TestParamInfo<DefaultsCase>& info) { return std::string(info.param.name); });

// An empty list acts like an unset one, which means /etc/xdg. The expected result depends on
// whether this machine has the file there; otherwise it is the executable's folder.
TEST(AdministratorDefaults, UnsetMeansEtcXdg) {
    const bool etc = fs::exists("/etc/xdg/Vestrak/Vestrak.ini");
    EXPECT_EQ(App::administratorDefaultsFile(System::xdgConfigDirs(nullptr), "/opt/x/"),
              etc ? "/etc/xdg/Vestrak/Vestrak.ini" : "/opt/x/Vestrak.ini");
    EXPECT_EQ(App::administratorDefaultsFile(System::xdgConfigDirs(""), "/opt/x/"),
              App::administratorDefaultsFile(System::xdgConfigDirs(nullptr), "/opt/x/"));
}

// ---- the per-user folder and file must be the user's own ----

constexpr uid_t kOtherUid = 65534;

struct OwnershipCase {
    const char* name;
    // Builds the case's state once the 0700 folder exists and before the checks run.
    std::function<void(const fs::path& folder, const fs::path& file)> make;
    const char* fault; // part of the message; nullptr: accepted
    // Cases that give files to another uid run only as root.
    bool needsRoot = false;
};

void PrintTo(const OwnershipCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsOwnership : public testing::TestWithParam<OwnershipCase> {};

// The checks and the load as settingsFilePath runs them; the planted target must stay as it was.
TEST_P(SettingsOwnership, AFolderOrFileNotOursIsRefusedAndNothingIsWritten) {
    const OwnershipCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    TempFolder tmp;
    const fs::path folder = tmp.path / "config" / "Vestrak";
    const fs::path file = folder / "Vestrak.ini";
    const fs::path notes = tmp.path / "notes.txt";
    writeFile(notes, "my notes\n");
    fs::create_directories(folder);
    fs::permissions(folder, static_cast<fs::perms>(0700));
    c.make(folder, file);
    std::string fault;
    try {
        // The folder is checked before the file, and the load runs only if both checks pass. A
        // refusal must name its cause and say that nothing was written. notes.txt, the target of
        // every planted link, must keep its text.
        App::checkSettingsFolderOwnership(folder.string());
        App::checkSettingsFileOwnership(file.string());
        App::loadSettingsFrom(file.string());
    } catch (const Core::Exception& e) {
        fault = e.message();
    }
    if (c.fault == nullptr) {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        EXPECT_NE(fault.find("nothing was written"), std::string::npos) << fault;
    }
    EXPECT_EQ(readFile(notes), "my notes\n");
}

// Gives the path to kOtherUid for user and group. With follow false, lchown changes the link
// itself rather than its target.
void chown(const fs::path& p, bool follow = true) {
    const int rc =
        follow ? ::chown(p.c_str(), kOtherUid, kOtherUid) : ::lchown(p.c_str(), kOtherUid, kOtherUid);
    ASSERT_EQ(rc, 0) << p;
}

// A folder writable by group or others is refused whatever it holds. A folder or a file of another
// uid is refused, and a link owned by another uid is named as a link. A regular file where the
// folder should be is not a folder.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsOwnership,
    testing::Values(
        OwnershipCase{"OurFolderAndFile",
                      [](const fs::path&, const fs::path& file) { writeFile(file, "[horos]\r\nhost=a\r\n"); },
                      nullptr},
        OwnershipCase{"FolderWritableByGroup",
                      [](const fs::path& folder, const fs::path&) {
                          fs::permissions(folder, static_cast<fs::perms>(0770));
                      },
                      "is writable by group or others"},
        OwnershipCase{"FolderWritableByOthersWithALinkToNotes",
                      [](const fs::path& folder, const fs::path& file) {
                          fs::permissions(folder, static_cast<fs::perms>(0777));
                          fs::create_symlink(folder.parent_path().parent_path() / "notes.txt", file);
                      },
                      "is writable by group or others"},
        OwnershipCase{"FolderOfAnotherUser",
                      [](const fs::path& folder, const fs::path& file) {
                          fs::create_symlink(folder.parent_path().parent_path() / "notes.txt", file);
                          chown(file, false);
                          // Both the link in the folder and the folder itself belong to the other
                          // uid; the expected message names that uid.
                          chown(folder);
                      },
                      "belongs to uid 65534", true},
        OwnershipCase{"FileOfAnotherUser",
                      [](const fs::path&, const fs::path& file) {
                          writeFile(file, "[horos]\r\nhost=a\r\n");
                          chown(file);
                      },
                      "Vestrak.ini belongs to uid 65534", true},
        OwnershipCase{"LinkOfAnotherUserToOurNotes",
                      [](const fs::path&, const fs::path& file) {
                          fs::create_symlink(file.parent_path().parent_path().parent_path() / "notes.txt",
                                             file);
                          chown(file, false);
                      },
                      "is a link that belongs to uid 65534", true},
        OwnershipCase{"FolderIsAFile",
                      [](const fs::path& folder, const fs::path&) {
                          // The folder is removed and a regular file is written under its name.
                          fs::remove(folder);
                          writeFile(folder, "x");
                      },
                      "is not a folder"}),
    [](const testing::TestParamInfo<OwnershipCase>& info) { return std::string(info.param.name); });

// ---- a file that cannot be read ----

TEST(Settings, AFileThatCannotBeReadKeepsTheLastGoodValuesAndTheOriginList) {
    TempFolder tmp;
    const fs::path file = tmp.ini();
    writeFile(file,
              "[horos]\r\nhost=pacs\r\nport=104\r\nnode=N\r\n[browser]\r\norigins=https://ris.example\r\n");
    App::SettingsInEffect inEffect;
    // The first, good load puts the host values and the origin list into effect.
    App::loadSettingsFrom(file.string(), inEffect);
    fs::remove(file);
    fs::create_directory(file); // unreadable as a file, for root too

    std::string message;
    try {
        App::loadSettingsFrom(file.string(), inEffect);
    } catch (const Core::Exception& e) {
        message = e.message();
    }
    // The failed read is reported with the write message. The values of the good load, the origin
    // list too, stay in effect.
    EXPECT_EQ(message, "Unable to write to " + file.string());
    EXPECT_EQ(fields(inEffect.values()), fields(Rules::HorosSettings{"pacs", 104, "N"}));
    EXPECT_EQ(inEffect.values().browserOrigins, "https://ris.example");

    // A page the list does not name is refused as always, not told the file's path.
    std::vector<std::string> refusals;
    // The first callback loads from the file and throws. The second only takes the snapshot. The
    // unlisted page is refused without the exception, so its check used the list kept from the
    // good load.
    Rules::BrowserEndpoint endpoint([&] { return App::loadSettingsSnapshot(file.string(), inEffect); },
                             [&] { return inEffect.snapshot(); },
                             [](const std::string&, bool) {},
                             [&](const std::string& why) { refusals.push_back(why); });
    Http::Request unlisted;
    unlisted.method = "GET";
    unlisted.target = "/?studyUID=1.2.3";
    unlisted.origin = "https://evil.example";
    EXPECT_TRUE(endpoint.handle(unlisted).forbidden);
    // Exactly one refusal message, for the unlisted page.
    EXPECT_EQ(refusals.size(), 1u);
    // A listed page learns of the failure (the 500 answer), as before.
    Http::Request listed = unlisted;
    listed.origin = "https://ris.example";
    EXPECT_THROW(endpoint.handle(listed), Core::Exception);
}

} // namespace

// ---- the file beside the executable: only in a folder nobody else can write to ----

namespace {

// Used: the file beside the executable was taken. PerUser: the file under HOME's .config was
// taken. Refused: the path lookup or the load threw.
enum class Outcome { Used, PerUser, Refused };

struct BesideCase {
    const char* name;
    // Set on exe/ after its owner is changed.
    unsigned folderMode;
    bool rootsFolder;       // the folder belongs to root, else to this user
    const char* fileOwner;  // "own", "other" or "otherLink"
    Outcome expected;
};

void PrintTo(const BesideCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs a shell command under the other user id, as a real process of that user.
int asOtherUser(const std::string& command) {
    // setpriv runs the shell with kOtherUid as user and group and with no supplementary groups.
    // The command goes inside single quotes, so it must hold none of its own. The result is
    // std::system's status, which is 0 when the shell exits 0.
    const std::string id = std::to_string(kOtherUid);
    const std::string line =
        "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- sh -c '" + command + "'";
    return std::system(line.c_str());
}

class BesideExecutable : public testing::TestWithParam<BesideCase> {};

// The copy's folder (exe/) and the file there as the case makes them, a root-only file outside
// that a planted link points to, and an empty home: which file the settings come from, and that
// nothing outside the folder was written.
TEST_P(BesideExecutable, UsedOnlyInAFolderNobodyElseCanWrite) {
    const BesideCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders of root and files of another user need root";
    TempFolder tmp;
    // 0755 lets the other user pass through the scratch folder to reach stage.
    fs::permissions(tmp.path, static_cast<fs::perms>(0755));
    const fs::path exe = tmp.path / "exe";
    const fs::path stage = tmp.path / "stage";
    const fs::path home = tmp.path / "home";
    const fs::path secret = tmp.path / "secret.ini";
    fs::create_directories(exe);
    fs::create_directories(stage);
    fs::create_directories(home);
    // 01777 lets the other user create files in stage. The rename below moves the entry itself, so
    // a planted file keeps its owner and a link stays a link.
    fs::permissions(stage, static_cast<fs::perms>(01777));
    writeFile(secret, "root only\n");
    fs::permissions(secret, static_cast<fs::perms>(0600));
    const fs::path beside = exe / "Vestrak.ini";
    if (std::string(c.fileOwner) == "own") {
        writeFile(beside, "[horos]\r\nhost=beside\r\nport=104\r\nnode=B\r\n");
    } else {
        // Made by the other user in a folder open to all, then moved in (as it keeps its owner).
        const std::string made = (stage / "Vestrak.ini").string();
        const std::string command = std::string(c.fileOwner) == "other"
                                        ? "printf \"[horos]\\nhost=planted\\nport=104\\nnode=P\\n\" > " + made
                                        : "ln -s " + secret.string() + " " + made;
        ASSERT_EQ(asOtherUser(command), 0) << command;
        fs::rename(made, beside);
    }
    // exe/ is given to root or to this user, with group 0, only after the file is in place, and
    // then gets the case's mode.
    ASSERT_EQ(::chown(exe.c_str(), c.rootsFolder ? 0 : ::geteuid(), 0), 0);
    fs::permissions(exe, static_cast<fs::perms>(c.folderMode));

    // HOME is pointed at the empty home and XDG_CONFIG_HOME is unset, so the per-user path falls
    // under home/.config. Both are restored before the checks.
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = oldConfig ? oldConfig : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    Outcome outcome = Outcome::Refused;
    std::string path;
    Rules::HorosSettings read;
    std::string fault;
    try {
        path = App::settingsFilePathFor(exe.string() + "/", false);
        read = App::loadSettingsFrom(path);
        outcome = path == beside.string() ? Outcome::Used : Outcome::PerUser;
    } catch (const Core::Exception& e) {
        fault = e.message();
    }
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    if (oldConfig)
        ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);

    // Compared as int so a mismatch prints a number; the path and the message follow.
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.expected)) << path << fault;
    if (c.expected == Outcome::PerUser) {
        EXPECT_EQ(path, (home / ".config" / "Vestrak" / "Vestrak.ini").string());
        // Nothing of a file others could have put there, not even as the per-user file's seed.
        EXPECT_EQ(read.horosHost, "");
    }
    if (c.expected == Outcome::Used) {
        EXPECT_EQ(read.horosHost, "beside");
    }
    if (c.expected == Outcome::Refused) {
        EXPECT_NE(fault.find("nothing was written"), std::string::npos) << fault;
    }
    // The root-only file outside exe/ must keep its text and its mode 0600, so no planted link led
    // a write to it.
    EXPECT_EQ(readFile(secret), "root only\n");
    EXPECT_EQ(modeOf(secret), 0600u);
}

// Only a folder owned by this user and writable by nobody else is used. In such a folder, a file
// or a link that another user owns is refused outright. A root-owned 1777 folder, or a
// group-writable 0775 one, is passed over for the per-user file whatever it holds.
INSTANTIATE_TEST_SUITE_P(
    Table, BesideExecutable,
    testing::Values(BesideCase{"OwnFolder0755_OwnFile", 0755, false, "own", Outcome::Used},
                    BesideCase{"OwnFolder0755_OtherUsersFile", 0755, false, "other", Outcome::Refused},
                    BesideCase{"OwnFolder0755_OtherUsersLink", 0755, false, "otherLink", Outcome::Refused},
                    BesideCase{"RootFolder1777_OwnFile", 01777, true, "own", Outcome::PerUser},
                    BesideCase{"RootFolder1777_OtherUsersFile", 01777, true, "other", Outcome::PerUser},
                    BesideCase{"RootFolder1777_OtherUsersLink", 01777, true, "otherLink", Outcome::PerUser},
                    BesideCase{"GroupWritable0775_OwnFile", 0775, false, "own", Outcome::PerUser},
                    BesideCase{"GroupWritable0775_OtherUsersFile", 0775, false, "other", Outcome::PerUser},
                    BesideCase{"GroupWritable0775_OtherUsersLink", 0775, false, "otherLink",
                               Outcome::PerUser}),
    [](const testing::TestParamInfo<BesideCase>& info) { return std::string(info.param.name); });

// ---- hand edits that truncate the file and then write it ----

// As many editors save: the file is truncated, written in two parts and closed, while two
// threads load it without pause (as browser requests do). Every edit must be in the file once
// its writer has closed it: a load that read the file half written and renamed its normal form
// over it would have sent the rest of the edit to the file replaced.
TEST(Settings, TruncateThenWriteEditsRacingLoadsAreNeverLost) {
    constexpr int kEdits = 300;
    TempFolder tmp;
    const fs::path path = tmp.ini();
    // The starting text is already in normal form, with a host no edit uses.
    writeFile(path, "[horos]\r\nhost=start\r\nport=104\r\nnode=N\r\n");
    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 2; ++i)
        loaders.emplace_back([&] {
            while (!stop) {
                try {
                    App::loadSettingsFrom(path.string());
                } catch (const Core::Exception&) {
                }
            }
        });
    int lost = 0;
    std::string firstLost;
    for (int edit = 1; edit <= kEdits; ++edit) {
        const std::string host = "edit" + std::to_string(edit);
        // Line feeds only, as a hand edit has them: every load wants to rewrite it.
        const std::string first = "[horos]\nhost=" + host + "\n";
        const std::string rest =
            "port=" + std::to_string(1000 + edit) + "\nnode=N" + std::to_string(edit) + "\n";
        // The edit truncates the file in place, with no rename. During the 200 µs pause the
        // loaders can find it holding only the host line.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ASSERT_EQ(::close(fd), 0);
        // The file is read back after its writer closed it. It must hold this edit's values, e.g.
        // edit 7 gives edit7, port 1007 and node N7. A load may have rewritten it in normal form,
        // as long as those values are kept.
        const Rules::HorosSettings inFile = Rules::readSettingsText(readFile(path));
        if (fields(inFile) !=
            std::make_tuple(host, static_cast<std::uint16_t>(1000 + edit), "N" + std::to_string(edit))) {
            // Only the first lost edit's text is kept, for the failure message.
            if (lost++ == 0)
                firstLost = readFile(path);
        }
    }
    stop = true;
    for (auto& t : loaders)
        t.join();
    EXPECT_EQ(lost, 0) << "first lost edit left: " << firstLost;
    // The last edit's values are the ones in effect once its writer is done.
    const Rules::HorosSettings last = App::loadSettingsFrom(path.string());
    // The last edit's host is edit300.
    EXPECT_EQ(last.horosHost, "edit" + std::to_string(kEdits));
}

} // namespace
