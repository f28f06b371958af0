// The single-instance guard: where its files may live, and the first instance's side of the
// notice a second start sends. The guard's folder is named after the application.
#include "system/SingleInstance.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A uid other than the tester's, used to hand a folder to another user; chown to it needs root,
// hence needsRoot in those cases.
constexpr uid_t kNobody = 65534;

// lstat reports a symbolic link as itself, not its target; a missing path gives 0, which never
// equals the directory mode checked in the test.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// What a folder case starts from: an empty runtime folder "rt" (0700) and an empty "tmp"
// (sticky, world-writable like /tmp) inside a scratch folder.
struct Scratch {
    // Declared first because members are initialized in declaration order and those below are
    // built from this folder's path; the folder is removed when Scratch is destroyed.
    QTemporaryDir dir;
    std::string root = dir.path().toStdString();
    std::string rt = root + "/rt";
    std::string tmp = root + "/tmp";
    // The folder expected in tmp when the runtime folder does not serve, named with the effective
    // uid, e.g. tmp/vestrak-1000 for uid 1000.
    std::string fallback = tmp + "/vestrak-" + std::to_string(::geteuid());
    // The user's cache folder, where the guard goes when the one in tmp is not ours.
    std::string cache = root + "/cache";
    // tmp is made and then chmod'ed to 01777 because mkdir's mode is reduced by the umask, which
    // could drop the write bits for others; chmod is not.
    Scratch() {
        ::mkdir(rt.c_str(), 0700);
        ::mkdir(tmp.c_str(), 0700);
        ::chmod(tmp.c_str(), 01777);
    }
};

struct FolderCase {
    const char* name;
    std::function<void(Scratch&)> prepare;
    // False passes nullptr in place of the runtime folder.
    bool runtimeSet;
    // Where folder() should put the guard: rt/vestrak, the uid-named folder in tmp,
    // cache/vestrak-<host>, or nowhere (an empty string).
    enum { InRuntime, InTmp, InCache, None } expected;
    bool needsRoot = false;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class GuardFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    // Set before every case because the expected paths contain the application name in lower case.
    void SetUp() override { QCoreApplication::setApplicationName(QStringLiteral("Vestrak")); }
};

TEST_P(GuardFolder, IsPrivateOrRefused) {
    const FolderCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    Scratch s;
    c.prepare(s);
    // folder() reports a passed-over folder on standard error; capturing it lets the InCache and
    // None cases check that line and the runtime and tmp cases check that nothing was printed.
    testing::internal::CaptureStderr();
    const std::string got =
        System::SingleInstance::folder(c.runtimeSet ? s.rt.c_str() : nullptr, s.tmp, s.cache);
    const std::string said = testing::internal::GetCapturedStderr();
    switch (c.expected) {
    case FolderCase::InRuntime:
        EXPECT_EQ(got, s.rt + "/vestrak");
        break;
    case FolderCase::InTmp:
        EXPECT_EQ(got, s.fallback);
        break;
    case FolderCase::InCache: {
        // gethostname need not terminate a name it cuts short, so the buffer starts zeroed and one
        // byte is kept back for the terminator.
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        EXPECT_EQ(got, s.cache + "/vestrak-" + host);
        // One line names the folder that was passed over and the one used instead.
        EXPECT_EQ(said,
                  "Vestrak: " + s.fallback + " is not a private folder of this user; using " + got + "\n");
        break;
    }
    case FolderCase::None:
        EXPECT_EQ(got, "");
        // The None case may print nothing; if it prints, it must be exactly this line.
        if (!said.empty()) {
            EXPECT_EQ(
                said,
                "Vestrak: " + s.fallback +
                    " is not a private folder of this user; running without the single-instance guard\n");
        }
        break;
    }
    if (!got.empty()) {
        // Any folder returned must be a real directory, not a link (lstat), with mode exactly
        // 0700.
        EXPECT_EQ(modeOf(got), static_cast<mode_t>(S_IFDIR | 0700));
    }
    if (c.expected == FolderCase::InRuntime || c.expected == FolderCase::InTmp) {
        EXPECT_EQ(said, "");
    }
}

// Leaves the scratch as the Scratch constructor made it.
void nothing(Scratch&) {}

// rt/vestrak is passed over for tmp when rt is missing or open to others, or when vestrak is a
// link, a file, open to others or another user's; tmp's folder is passed over for the cache when
// it is another user's, is a link even to a folder of ours, or tmp lacks the sticky bit; with the
// cache also another user's, there is no guard.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardFolder,
    ::testing::Values(FolderCase{"RuntimeFolder", nothing, true, FolderCase::InRuntime},
                      FolderCase{"NoRuntimeFolder", nothing, false, FolderCase::InTmp},
                      FolderCase{"RuntimeFolderMissing", [](Scratch& s) { ::rmdir(s.rt.c_str()); }, true,
                                 FolderCase::InTmp},
                      FolderCase{"RuntimeFolderWritableByOthers",
                                 [](Scratch& s) { ::chmod(s.rt.c_str(), 0777); }, true, FolderCase::InTmp},
                      FolderCase{"OurFolderOpenToOthers",
                                 [](Scratch& s) {
                                     ::mkdir((s.rt + "/vestrak").c_str(), 0755);
                                     ::chmod((s.rt + "/vestrak").c_str(), 0755);
                                 },
                                 true, FolderCase::InTmp},
                      FolderCase{"OurFolderIsALink",
                                 [](Scratch& s) {
                                     ::mkdir((s.root + "/elsewhere").c_str(), 0700);
                                     ::symlink((s.root + "/elsewhere").c_str(), (s.rt + "/vestrak").c_str());
                                 },
                                 true, FolderCase::InTmp},
                      FolderCase{"OurFolderIsAFile",
                                 [](Scratch& s) { ::close(::creat((s.rt + "/vestrak").c_str(), 0600)); },
                                 true, FolderCase::InTmp},
                      FolderCase{"OurFolderOwnedByAnother",
                                 [](Scratch& s) {
                                     ::mkdir((s.rt + "/vestrak").c_str(), 0700);
                                     [[maybe_unused]] int rc =
                                         ::chown((s.rt + "/vestrak").c_str(), kNobody, kNobody);
                                 },
                                 true, FolderCase::InTmp, true},
                      FolderCase{"FallbackSquattedByAnother",
                                 [](Scratch& s) {
                                     ::mkdir(s.fallback.c_str(), 0700);
                                     [[maybe_unused]] int rc = ::chown(s.fallback.c_str(), kNobody, kNobody);
                                 },
                                 false, FolderCase::InCache, true},
                      FolderCase{"FallbackIsALinkToOurs",
                                 [](Scratch& s) {
                                     ::mkdir((s.root + "/elsewhere").c_str(), 0700);
                                     ::symlink((s.root + "/elsewhere").c_str(), s.fallback.c_str());
                                 },
                                 false, FolderCase::InCache},
                      FolderCase{"TmpWritableByOthersWithoutStickyBit",
                                 [](Scratch& s) { ::chmod(s.tmp.c_str(), 0777); }, false,
                                 FolderCase::InCache},
                      FolderCase{"CacheFolderNotOursEither",
                                 [](Scratch& s) {
                                     ::mkdir(s.fallback.c_str(), 0700);
                                     [[maybe_unused]] int rc = ::chown(s.fallback.c_str(), kNobody, kNobody);
                                     ::mkdir(s.cache.c_str(), 0700);
                                     // rc is reused; both chowns have to take effect for the None
                                     // outcome, which is why the case needs root.
                                     rc = ::chown(s.cache.c_str(), kNobody, kNobody);
                                 },
                                 false, FolderCase::None, true}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// One datagram to the notice socket, as a second start sends it; false when refused.
bool knock(const std::string& path, const std::string& notice = "start") {
    // The notice socket's address, filled in from path below.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that is empty or leaves no room for the terminating NUL in sun_path cannot be
    // addressed, so it counts as refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // MSG_DONTWAIT makes a full receive queue fail the send instead of blocking the test, and
    // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE; success means the whole notice
    // went out as one datagram.
    const bool ok = ::sendto(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&addr),
                             sizeof addr) == static_cast<ssize_t>(notice.size());
    ::close(fd);
    return ok;
}

class SecondRunNotice : public ::testing::Test {
protected:
    // Runs once before both tests, so they share one claim, one runtime folder and one application
    // object, all static so they last until the process exits.
    static void SetUpTestSuite() {
        // Made 0700 because the guard passes over a runtime folder open to others (see
        // RuntimeFolderWritableByOthers).
        static QTemporaryDir runtime;
        ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
        ::setenv("XDG_SESSION_ID", "test-session", 1);
        static int argc = 1;
        static char name[] = "platform_test_single_instance";
        static char* argv[] = {name, nullptr};
        // Needed for signal delivery and for the event processing that QTRY_COMPARE_WITH_TIMEOUT
        // does while waiting.
        static QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Vestrak"));
        // This process is the first instance of its name: it holds the guard.
        ASSERT_TRUE(System::SingleInstance::claim("start"));
        ASSERT_TRUE(System::SingleInstance::claim("start")); // a later call changes nothing
    }
};

TEST_F(SecondRunNotice, SignalsEachSecondStartUntilDestroyed) {
    const std::string path = System::SingleInstance::noticeSocketPath();
    ASSERT_FALSE(path.empty());
    // The socket lies in the guard's folder under the XDG_RUNTIME_DIR set for the suite.
    EXPECT_NE(path.find("/vestrak/"), std::string::npos) << path;
    // Bound by claim(), before any object exists: a notice sent now waits for it.
    ASSERT_TRUE(knock(path));

    // Made with new so it can be destroyed mid-test; the notice sent before it existed is still
    // queued and arrives once it is connected, which makes the two counted below.
    auto* guard = new System::SingleInstance;
    std::vector<QByteArray> notices;
    QObject::connect(guard, &System::SingleInstance::secondInstanceStarted,
                     [&](const QByteArray& notice) { notices.push_back(notice); });
    ASSERT_TRUE(knock(path));
    // Processes events until both notices have been read, for at most 5000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(notices.size(), std::size_t{2}, 5000);
    EXPECT_EQ(notices, (std::vector<QByteArray>{"start", "start"}));

    delete guard;
    // Once the guard is destroyed its socket file is gone, so the send fails.
    EXPECT_FALSE(knock(path)) << "still listening after destruction";
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket left behind";

    // A socket left behind by a killed first instance is replaced by the next one.
    {
        // Binds a socket at the same path and closes it, leaving a file nobody reads, as a killed
        // first instance would.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, path.size());
        const int stale = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
    }
    // With no reader behind the stale file, a datagram to it is refused.
    ASSERT_FALSE(knock(path));
    // A new guard has to replace the stale file and listen at the same path; the knock after it
    // proves that.
    System::SingleInstance again;
    int count = 0;
    QObject::connect(&again, &System::SingleInstance::secondInstanceStarted, [&] { ++count; });
    ASSERT_TRUE(knock(path));
    QTRY_COMPARE_WITH_TIMEOUT(count, 1, 5000);
}

// Each notice arrives as sent, in order; an empty or oversized datagram is dropped whole without
// disturbing the notices after it. Sent in a batch that fits the socket's queue (ten datagrams by
// default), as nothing reads meanwhile. What the words mean is the program's business.
TEST_F(SecondRunNotice, CarriesShortNoticesAsSentAndDropsEmptyAndOversizedOnes) {
    System::SingleInstance guard;
    std::vector<QByteArray> notices;
    QObject::connect(&guard, &System::SingleInstance::secondInstanceStarted,
                     [&](const QByteArray& notice) { notices.push_back(notice); });
    const std::string path = System::SingleInstance::noticeSocketPath();
    // Exactly kMaxNoticeBytes long and delivered, while the same text with one more byte is
    // dropped, so the limit includes its own length.
    const std::string longest(System::SingleInstance::kMaxNoticeBytes, 'x');
    // Of these seven, the empty one, the 4096-byte one and the one a byte over the limit are
    // dropped; an embedded NUL and upper case arrive unchanged.
    for (const std::string& notice : {std::string("settings"), std::string(), std::string(4096, 'q'),
                                      longest + "y", std::string("quit\0", 5), longest, std::string("QUIT")})
        ASSERT_TRUE(knock(path, notice)) << notice;
    const std::vector<QByteArray> expected = {"settings", QByteArray("quit\0", 5),
                                              QByteArray::fromStdString(longest), "QUIT"};
    QTRY_COMPARE_WITH_TIMEOUT(notices.size(), expected.size(), 5000);
    // A further wait after the count is reached, so that an extra notice arriving late would still
    // show up in the comparison.
    QTest::qWait(100);
    EXPECT_EQ(notices, expected);
}

} // namespace
