/*
 * Tests System::onlyRootCanReplace, which judges whether only root can replace a file. A table
 * builds a root-owned tree in a temporary folder, loosens one mode or owner at a time, and checks
 * the answer both for the file and through a symbolic link to it. The table needs root and a
 * root-only temporary folder and skips otherwise. A second test covers a missing path, the empty
 * path, the root folder and a file of a non-root user.
 */
#include "system/Autostart.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A uid other than root's, given the folder or file in the two ownership cases; chown to it needs
// root.
constexpr uid_t someUser = 65534;

// A tree under the temporary folder: <top>/<folder>/vestrak, all root's and 0755 unless a case
// changes one of them.
struct RootOnlyCase {
    const char* name;
    // Modes go to chmod as written, so 01777 and 01757 include the sticky bit.
    unsigned topMode;
    unsigned folderMode;
    unsigned fileMode;
    bool folderOwnedByUser;
    bool fileOwnedByUser;
    // The answer expected for both the file and the link to it.
    bool expected;
};

void PrintTo(const RootOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

class RootOnly : public testing::TestWithParam<RootOnlyCase> {};

TEST_P(RootOnly, JudgesTheFileAndEveryFolderAboveIt) {
    const RootOnlyCase& c = GetParam();
    // Creating root-owned files and handing them to another user need root; as a normal user every
    // file would be the tester's own.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make root's and other users' files";
    const fs::path base = fs::temp_directory_path();
    // Every folder above the file is judged, so if the system temporary folder already fails, no
    // case could come out true.
    if (!System::onlyRootCanReplace(base.string()))
        GTEST_SKIP() << base << " itself is not root's alone";

    const TempFolder tmp;
    const fs::path top = tmp.path;
    const fs::path folder = top / "bin";
    const fs::path file = folder / "vestrak";
    fs::create_directory(folder);
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(top.c_str(), c.topMode);
    ::chmod(folder.c_str(), c.folderMode);
    ::chmod(file.c_str(), c.fileMode);
    if (c.folderOwnedByUser) {
        ASSERT_EQ(::chown(folder.c_str(), someUser, someUser), 0);
    }
    if (c.fileOwnedByUser) {
        ASSERT_EQ(::chown(file.c_str(), someUser, someUser), 0);
    }
    // Reached through a symbolic link in a root-only folder, the real place is what counts.
    const fs::path link = top / "link";
    fs::create_symlink(file, link);

    EXPECT_EQ(System::onlyRootCanReplace(file.string()), c.expected);
    EXPECT_EQ(System::onlyRootCanReplace(link.string()), c.expected);
}

// StickyFolderWritableByAll is true because the sticky bit keeps other users from removing or
// renaming root's file in that folder, whereas the sticky bit on a file
// (StickyFileWritableByOthers) does not stop others from writing to it.
INSTANTIATE_TEST_SUITE_P(
    Table, RootOnly,
    testing::Values(RootOnlyCase{"RootsAlone", 0755, 0755, 0755, false, false, true},
                    RootOnlyCase{"StickyFolderWritableByAll", 0755, 01777, 0755, false, false, true},
                    RootOnlyCase{"FileWritableByGroup", 0755, 0755, 0775, false, false, false},
                    RootOnlyCase{"FileWritableByOthers", 0755, 0755, 0757, false, false, false},
                    RootOnlyCase{"StickyFileWritableByOthers", 0755, 0755, 01757, false, false, false},
                    RootOnlyCase{"FolderWritableByGroup", 0755, 0775, 0755, false, false, false},
                    RootOnlyCase{"FolderAboveWritableByOthers", 0757, 0755, 0755, false, false, false},
                    RootOnlyCase{"FileOfAnotherUser", 0755, 0755, 0755, false, true, false},
                    RootOnlyCase{"FolderOfAnotherUser", 0755, 0755, 0755, true, false, false}),
    [](const testing::TestParamInfo<RootOnlyCase>& info) { return std::string(info.param.name); });

TEST(RootOnly, MissingFileAndTheUsersOwnFiles) {
    EXPECT_FALSE(System::onlyRootCanReplace("/nonexistent/vestrak"));
    // An empty path gives false rather than an error.
    EXPECT_FALSE(System::onlyRootCanReplace(""));
    EXPECT_TRUE(System::onlyRootCanReplace("/")) << "the root folder is root's on any usable system";
    // Only a non-root user shows that a file of one's own is refused; as root, mkstemp would make
    // a root-owned file.
    if (::geteuid() != 0) {
        char name[] = "/tmp/own-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_FALSE(System::onlyRootCanReplace(name));
        ::unlink(name);
    }
}

} // namespace
