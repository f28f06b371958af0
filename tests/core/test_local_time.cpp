// The local offset keeps the zone as loaded until it is reloaded, and a watch on the zone's files
// sees each change of /etc/localtime. The test runs in a child process with a private /etc (root
// only), so the machine's own zone is never touched.
#include "core/LocalTime.h"

#include "core/FileChangeWatch.h"
#include "tests/support/RootMountPoint.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kZones = "/usr/share/zoneinfo/Etc/";

// Exit codes of the child: 0 when every offset was as expected, else the step that failed.
int checkInPrivateEtc() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0)
        return 10;
    ::unsetenv("TZ");
    if (::symlink((kZones + "GMT-1").c_str(), "/etc/localtime") != 0)
        return 11;
    if (Core::localZoneFiles() != std::vector<std::string>{"/etc/localtime"})
        return 14;
    Core::FileChangeWatch zone(Core::localZoneFiles());
    // What a watching caller does before each answer.
    const auto offset = [&zone] {
        if (zone.changed())
            Core::reloadLocalZone();
        return Core::currentUtcOffsetSeconds();
    };
    if (offset() != 3600 || offset() != 3600) // one hour east
        return 1;
    // Pointed elsewhere the way administrators do it: a new link renamed over the old one.
    if (::symlink((kZones + "GMT+2").c_str(), "/etc/localtime.new") != 0 ||
        ::rename("/etc/localtime.new", "/etc/localtime") != 0)
        return 12;
    if (Core::currentUtcOffsetSeconds() != 3600)
        return 4; // no file is read without a reload
    if (offset() != -7200)
        return 2;
    // Replaced by a plain copy of another zone.
    if (::unlink("/etc/localtime") != 0 ||
        std::system(("cp '" + kZones + "GMT-3' /etc/localtime").c_str()) != 0)
        return 13;
    if (offset() != 10800)
        return 3;
    return 0;
}

TEST(LocalTime, ANewLocalZoneCountsFromTheNextReload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a private /etc needs root";
    if (!rootIsMountPoint())
        FAIL() << kRootNotAMountPoint;
    ASSERT_EQ(::access((kZones + "GMT-1").c_str(), R_OK), 0) << "the tzdata package is missing";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(checkInPrivateEtc());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1-4: the offset after that step was wrong; 10 and up: set-up failed";
}

} // namespace
