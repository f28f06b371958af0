// The settings are read again exactly when the file may have changed: every kind of change is seen
// by the next request, and requests without a change read nothing.
#include "app/Settings.h"
#include "app/SettingsWatch.h"

#include "core/Exceptions.h"
#include "tests/support/TestFiles.h"

#include <QTemporaryDir>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ini(const std::string& host) {
    return "[horos]\r\nhost=" + host + "\r\nport=8080\r\nnode=\r\n";
}

// A settings folder with Vestrak.ini in normal form, read through the real loader; reads are counted.
struct Fixture {
    QTemporaryDir dir;
    std::string folder = dir.path().toStdString() + "/cfg";
    std::string file = folder + "/Vestrak.ini";
    std::atomic<int> reads{0};
    App::SettingsWatch settings{[this] { return file; },
                             [this](const std::string& path, App::SettingsInEffect& inEffect) {
                                 ++reads;
                                 return App::loadSettingsSnapshot(path, inEffect);
                             }};
    Fixture() {
        ::mkdir(folder.c_str(), 0700);
        writeFile(file, ini("first"));
    }
    ~Fixture() {
        ::chmod(folder.c_str(), 0700);
        ::chmod(file.c_str(), 0600);
    }
    // The host the next request sees, or the error it raises.
    std::string host() {
        try {
            return settings.load()->values.horosHost;
        } catch (const Core::Exception& e) {
            return "error: " + e.message();
        }
    }
};

struct ChangeCase {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string host; // what the next request sees; "error: ..." for the 500 answer's message
    bool needsRoot = false;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SettingsChange, IsSeenByTheNextRequestAndReadOnce) {
    const ChangeCase& c = GetParam();
    Fixture f;
    ASSERT_EQ(f.host(), "first");
    ASSERT_EQ(f.host(), "first");
    ASSERT_EQ(f.reads, 1) << "a request without a change reads nothing";
    c.change(f);
    const std::string expected = c.host == "error" ? "error: Unable to write to " + f.file : c.host;
    EXPECT_EQ(f.host(), expected);
    if (c.host.rfind("error", 0) == 0) {
        EXPECT_EQ(f.host(), expected) << "a failed read is tried again";
        return;
    }
    const int readsAfterChange = f.reads;
    EXPECT_EQ(f.host(), expected);
    // The write-back in normal form may bring one more read; after that, quiet.
    EXPECT_EQ(f.host(), expected);
    EXPECT_LE(f.reads, readsAfterChange + 1);
    const int settled = f.reads;
    EXPECT_EQ(f.host(), expected);
    EXPECT_EQ(f.reads, settled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsChange,
    ::testing::Values(
        ChangeCase{"SameSizeHandEdit", [](Fixture& f) { writeFile(f.file, ini("other")); }, "other"},
        ChangeCase{"TwoEditsWithinAMillisecond",
                   [](Fixture& f) {
                       writeFile(f.file, ini("aaaaa"));
                       writeFile(f.file, ini("bbbbb"));
                   },
                   "bbbbb"},
        ChangeCase{"ReplacedByRename",
                   [](Fixture& f) {
                       writeFile(f.folder + "/new.ini", ini("renamed"));
                       ASSERT_EQ(::rename((f.folder + "/new.ini").c_str(), f.file.c_str()), 0);
                   },
                   "renamed"},
        // A removed file is made again, with the defaults.
        ChangeCase{"Removed", [](Fixture& f) { ASSERT_EQ(::unlink(f.file.c_str()), 0); }, ""},
        ChangeCase{"MadeReadOnly", [](Fixture& f) { ASSERT_EQ(::chmod(f.file.c_str(), 0400), 0); }, "error"},
        // An edit that needs writing back in normal form, into a folder that took away our write access
        // (root writes anyway, so the case is for other users).
        ChangeCase{"FolderUnwritableAndAnEditToNormalise",
                   [](Fixture& f) {
                       writeFile(f.file, "[horos]\r\nhost = spaced\r\n");
                       ASSERT_EQ(::chmod(f.folder.c_str(), 0500), 0);
                   },
                   ::geteuid() == 0 ? "spaced" : "error"},
        ChangeCase{"ALinkToAnotherFile",
                   [](Fixture& f) {
                       const std::string other = f.dir.path().toStdString() + "/other.ini";
                       writeFile(other, ini("linked"));
                       ASSERT_EQ(::unlink(f.file.c_str()), 0);
                       ASSERT_EQ(::symlink(other.c_str(), f.file.c_str()), 0);
                   },
                   "linked"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST(SettingsWatch, ReadOnlyAndBackIsSeenBothWays) {
    Fixture f;
    ASSERT_EQ(f.host(), "first");
    ASSERT_EQ(::chmod(f.file.c_str(), 0400), 0);
    EXPECT_EQ(f.host(), "error: Unable to write to " + f.file);
    ASSERT_EQ(::chmod(f.file.c_str(), 0600), 0);
    EXPECT_EQ(f.host(), "first");
}

TEST(SettingsWatch, AnEditOfALinksTargetIsSeen) {
    Fixture f;
    const std::string target = f.dir.path().toStdString() + "/target.ini";
    writeFile(target, ini("before"));
    ASSERT_EQ(::unlink(f.file.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), f.file.c_str()), 0);
    ASSERT_EQ(f.host(), "before");
    ASSERT_EQ(f.host(), "before");
    writeFile(target, ini("after!"));
    EXPECT_EQ(f.host(), "after!");
}

// Requests on two threads while the file is replaced again and again (whole, by rename, so no
// request can catch a half-written file): every request that starts after a replacement has
// returned sees that one or a later one.
TEST(SettingsWatch, ARequestAfterAnEditNeverSeesTheOldValues) {
    Fixture f;
    ASSERT_EQ(f.host(), "first");
    std::atomic<int> published{0};
    std::atomic<bool> stop{false};
    std::atomic<int> stale{0};
    auto reader = [&] {
        while (!stop) {
            const int before = published.load();
            const std::string host = f.host();
            const int seen = host.rfind("v", 0) == 0 ? std::stoi(host.substr(1)) : 0;
            if (seen < before)
                ++stale;
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 1; i <= 300; ++i) {
        writeFile(f.folder + "/next.ini", ini("v" + std::to_string(i)));
        ASSERT_EQ(::rename((f.folder + "/next.ini").c_str(), f.file.c_str()), 0);
        published = i;
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(stale, 0);
}

} // namespace
