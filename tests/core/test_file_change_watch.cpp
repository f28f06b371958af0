// The change watch: after the first question, "changed" exactly when something happened to the
// watched file, its folder or a link's target; quiet otherwise.
#include "core/FileChangeWatch.h"
#include "tests/support/TestFiles.h"

#include <QTemporaryDir>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder "cfg" holding "Vestrak.ini", and "elsewhere/target.ini" for the link cases.
struct Scratch {
    QTemporaryDir dir;
    std::string root = dir.path().toStdString();
    std::string folder = root + "/cfg";
    std::string file = folder + "/Vestrak.ini";
    std::string target = root + "/elsewhere/target.ini";
    Scratch() {
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((root + "/elsewhere").c_str(), 0700);
        writeFile(target, "[horos]\r\nhost=linked\r\n");
    }
};

struct ChangeCase {
    const char* name;
    std::function<void(Scratch&)> before; // how the file is when the watch starts
    std::function<void(Scratch&)> change; // what happens then
    bool changed;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class Watch : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Watch, SeesTheChangeBeforeTheNextQuestion) {
    const ChangeCase& c = GetParam();
    Scratch s;
    c.before(s);
    Core::FileChangeWatch watch({s.file});
    EXPECT_TRUE(watch.mayHaveChanged()) << "never asked";
    EXPECT_TRUE(watch.changed()) << "the first question always reads";
    ASSERT_TRUE(watch.reliable());
    EXPECT_FALSE(watch.changed()) << "nothing happened yet";
    c.change(s);
    if (c.changed) {
        // The quick look takes nothing away: asking it twice changes nothing.
        EXPECT_TRUE(watch.mayHaveChanged());
        EXPECT_TRUE(watch.mayHaveChanged());
    }
    EXPECT_EQ(watch.changed(), c.changed);
    // Once answered, quiet again, also after a replacement (the watch follows the new file).
    EXPECT_FALSE(watch.changed());
    if (c.changed) {
        writeFile(s.file, "[horos]\r\nhost=again\r\n");
        EXPECT_TRUE(watch.mayHaveChanged());
        EXPECT_TRUE(watch.changed()) << "a later edit of the new file";
    }
}

const auto kPlainFile = [](Scratch& s) { writeFile(s.file, "[horos]\r\nhost=a\r\n"); };
const auto kLinkedFile = [](Scratch& s) { ASSERT_EQ(::symlink(s.target.c_str(), s.file.c_str()), 0); };

INSTANTIATE_TEST_SUITE_P(
    Cases, Watch,
    ::testing::Values(ChangeCase{"Nothing", kPlainFile, [](Scratch&) {}, false},
                      ChangeCase{"SameSizeEditInPlace", kPlainFile,
                                 [](Scratch& s) { writeFile(s.file, "[horos]\r\nhost=b\r\n"); }, true},
                      ChangeCase{"TwoEditsWithinAMillisecond", kPlainFile,
                                 [](Scratch& s) {
                                     writeFile(s.file, "[horos]\r\nhost=b\r\n");
                                     writeFile(s.file, "[horos]\r\nhost=c\r\n");
                                 },
                                 true},
                      ChangeCase{"ReplacedByRename", kPlainFile,
                                 [](Scratch& s) {
                                     writeFile(s.folder + "/new", "[horos]\r\nhost=renamed\r\n");
                                     ASSERT_EQ(::rename((s.folder + "/new").c_str(), s.file.c_str()), 0);
                                 },
                                 true},
                      ChangeCase{"Removed", kPlainFile,
                                 [](Scratch& s) { ASSERT_EQ(::unlink(s.file.c_str()), 0); }, true},
                      ChangeCase{"MadeWhereMissing", [](Scratch&) {}, kPlainFile, true},
                      ChangeCase{"ReadOnly", kPlainFile,
                                 [](Scratch& s) { ASSERT_EQ(::chmod(s.file.c_str(), 0400), 0); }, true},
                      ChangeCase{"FolderUnwritable", kPlainFile,
                                 [](Scratch& s) { ASSERT_EQ(::chmod(s.folder.c_str(), 0500), 0); }, true},
                      ChangeCase{"OtherFileInTheFolder", kPlainFile,
                                 [](Scratch& s) { writeFile(s.folder + "/other", "x"); }, false},
                      ChangeCase{"ReadOnlyReads", kPlainFile,
                                 [](Scratch& s) {
                                     char buffer[64];
                                     const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
                                     ASSERT_GE(::read(fd, buffer, sizeof buffer), 0);
                                     ::close(fd);
                                 },
                                 false},
                      ChangeCase{"LinkTargetEdited", kLinkedFile,
                                 [](Scratch& s) { writeFile(s.target, "[horos]\r\nhost=x\r\n"); }, true},
                      ChangeCase{"LinkTargetReplaced", kLinkedFile,
                                 [](Scratch& s) {
                                     writeFile(s.root + "/elsewhere/new", "[horos]\r\nhost=y\r\n");
                                     ASSERT_EQ(
                                         ::rename((s.root + "/elsewhere/new").c_str(), s.target.c_str()), 0);
                                 },
                                 true},
                      ChangeCase{"LinkPointedElsewhere", kLinkedFile,
                                 [](Scratch& s) {
                                     ASSERT_EQ(::unlink(s.file.c_str()), 0);
                                     ASSERT_EQ(::symlink("/dev/null", s.file.c_str()), 0);
                                 },
                                 true},
                      ChangeCase{"FolderReplaced", kPlainFile,
                                 [](Scratch& s) {
                                     ASSERT_EQ(::rename(s.folder.c_str(), (s.root + "/moved").c_str()), 0);
                                     ASSERT_EQ(::mkdir(s.folder.c_str(), 0700), 0);
                                     writeFile(s.file, "[horos]\r\nhost=other folder\r\n");
                                 },
                                 true}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// ---- changes that raise no event ----

// What a mount over the file or its folder, or a write through a shared mapping, comes to for
// the quick look and the question, in a private mount namespace so nothing shows outside. The
// exit status names the first step that went wrong (0: all held).
int checkChangesWithoutEvents() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 1;
    Scratch s;
    writeFile(s.file, "[horos]\r\nhost=a\r\n");
    const std::string other = s.root + "/elsewhere/other.ini";
    writeFile(other, "[horos]\r\nhost=mounted\r\n");
    Core::FileChangeWatch watch({s.file});
    watch.changed();
    if (!watch.reliable() || watch.changed() || watch.mayHaveChanged())
        return 2; // quiet to begin with
    // A bind mount of another file over the settings file.
    if (::mount(other.c_str(), s.file.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return 3;
    if (!watch.mayHaveChanged() || !watch.changed())
        return 4;
    if (watch.changed() || watch.mayHaveChanged())
        return 5; // quiet again, on the mounted file
    // A tmpfs over the folder: the file is gone from sight.
    if (::mount("vestrak-test", s.folder.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return 6;
    if (!watch.mayHaveChanged() || !watch.changed())
        return 7;
    // The tmpfs gets a file of its own, then the mounts go: each is a change.
    writeFile(s.file, "[horos]\r\nhost=tmpfs\r\n");
    if (!watch.mayHaveChanged() || !watch.changed())
        return 8;
    if (::umount(s.folder.c_str()) != 0 || !watch.mayHaveChanged() || !watch.changed())
        return 9;
    if (::umount(s.file.c_str()) != 0 || !watch.mayHaveChanged() || !watch.changed())
        return 10;
    if (watch.changed())
        return 11;
    // A write through a shared mapping: the file's times change, no event comes. The clock the
    // kernel stamps files with moves in ticks: the write comes a few of them after the watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int fd = ::open(s.file.c_str(), O_RDWR | O_CLOEXEC);
    void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return 12;
    static_cast<char*>(map)[14] = 'b';
    if (!watch.mayHaveChanged() || !watch.changed())
        return 13;
    ::munmap(map, 4096);
    ::close(fd);
    return 0;
}

TEST(WithoutEvents, MountsOverTheFileOrFolderAndMappedWritesAreSeen) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(checkChangesWithoutEvents());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see CheckChangesWithoutEvents)";
}

// The quick look answers "nothing" once everything queued was taken by a question. Other names
// may come and go in the shared folders above the file at any moment, so it is given a few tries;
// a look that never answers "nothing" fails them all.
TEST(QuickLook, SaysNothingChangedOnceTheQueueIsTaken) {
    Scratch s;
    writeFile(s.file, "x");
    Core::FileChangeWatch watch({s.file});
    ASSERT_TRUE(watch.changed());
    ASSERT_TRUE(watch.reliable());
    bool quiet = false;
    for (int attempt = 0; attempt < 100 && !quiet; ++attempt) {
        watch.changed();
        quiet = !watch.mayHaveChanged();
    }
    EXPECT_TRUE(quiet);
}

TEST(WatchLimits, AFolderThatIsNotThereYetAnswersChangedUntilItIs) {
    Scratch s;
    const std::string later = s.root + "/later/Vestrak.ini";
    Core::FileChangeWatch watch({later});
    EXPECT_TRUE(watch.changed());
    EXPECT_FALSE(watch.reliable());
    EXPECT_TRUE(watch.mayHaveChanged()) << "an unreliable watch never vouches for anything";
    EXPECT_TRUE(watch.changed());
    ASSERT_EQ(::mkdir((s.root + "/later").c_str(), 0700), 0);
    EXPECT_TRUE(watch.changed()) << "the folder is there: watched from now on";
    EXPECT_TRUE(watch.reliable());
    EXPECT_FALSE(watch.changed());
    writeFile(later, "x");
    EXPECT_TRUE(watch.changed());
}

// The user's limits reached (here: no descriptor left for the watch): every question reads.
TEST(WatchLimits, WithoutADescriptorEveryQuestionAnswersChanged) {
    Scratch s;
    writeFile(s.file, "x");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Core::FileChangeWatch watch({s.file});
    const bool first = watch.changed(), second = watch.changed(), reliable = watch.reliable();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(reliable);
}

// Another file in the folder written again and again costs the questions nothing and changes
// nothing; a flood of other events in the folder still never makes a question hang.
TEST(WatchLimits, BusyNeighboursAreNoChange) {
    Scratch s;
    writeFile(s.file, "x");
    Core::FileChangeWatch watch({s.file});
    ASSERT_TRUE(watch.changed());
    for (int i = 0; i < 200; ++i)
        writeFile(s.folder + "/log", std::to_string(i));
    EXPECT_FALSE(watch.changed());
    for (int i = 0; i < 5000; ++i) {
        const std::string name = s.folder + "/tmp" + std::to_string(i);
        writeFile(name, "x");
        ::unlink(name.c_str());
    }
    watch.changed(); // "changed" or not: it returns
    EXPECT_FALSE(watch.changed());
    writeFile(s.file, "y");
    EXPECT_TRUE(watch.changed());
}

TEST(WatchLimits, ARelativeOrEmptyPathIsNeverWatched) {
    for (const char* path : {"", "relative/Vestrak.ini"}) {
        Core::FileChangeWatch watch({path});
        EXPECT_TRUE(watch.changed());
        EXPECT_TRUE(watch.changed()) << path;
        EXPECT_FALSE(watch.reliable()) << path;
    }
}

} // namespace
