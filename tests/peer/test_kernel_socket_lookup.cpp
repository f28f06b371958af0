// How the two lookups of a connection's peer read the kernel's answers, on canned answers: a
// closed connection's time-wait entry never counts as a connected socket, whether it shows
// TIME_WAIT or the FIN_WAIT2 it closed in (uid 0 either way).
#include "peer/KernelSocketLookup.h"
#include "peer/SocketTables.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>

namespace {

// The connection looked up: a client at 127.0.0.1:40000 (0x9C40) reached us at 127.0.0.1:3000.
Peer::Lookup theConnection() {
    const Peer::TcpConnectionEnds ends{"127.0.0.1", 3000, "127.0.0.1", 40000};
    Peer::Lookup lookups[2];
    EXPECT_GE(Peer::lookupsFor(ends, lookups), 1);
    return lookups[0];
}

struct SocketCase {
    const char* name;
    unsigned state;
    unsigned timer;
    std::uint32_t uid;
    std::optional<std::uint32_t> owner; // what the lookup must find
};

void PrintTo(const SocketCase& c, std::ostream* os) {
    *os << c.name;
}

const SocketCase kSockets[] = {
    {"Established", TCP_ESTABLISHED, 0, 1000, 1000u},
    // A live socket that has sent its FIN keeps its owner.
    {"FinWait2Live", TCP_FIN_WAIT2, 0, 1000, 1000u},
    {"CloseWait", TCP_CLOSE_WAIT, 2, 1000, 1000u},
    // The time-wait entry of a connection that closed from FIN_WAIT2: the state stays, the uid is 0.
    {"TimeWaitShownAsFinWait2", TCP_FIN_WAIT2, Peer::kTimeWaitTimer, 0, std::nullopt},
    {"TimeWait", TCP_TIME_WAIT, Peer::kTimeWaitTimer, 0, std::nullopt},
    {"Listener", TCP_LISTEN, 0, 1000, std::nullopt},
};

class CannedAnswer : public testing::TestWithParam<SocketCase> {};

TEST_P(CannedAnswer, DiagnosticsCountOnlyConnectedSockets) {
    const SocketCase& c = GetParam();
    const Peer::Lookup lookup = theConnection();
    struct {
        nlmsghdr header;
        inet_diag_msg body;
    } answer{};
    answer.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.header.nlmsg_seq = 7;
    answer.body.idiag_family = AF_INET;
    answer.body.idiag_state = static_cast<std::uint8_t>(c.state);
    answer.body.idiag_timer = static_cast<std::uint8_t>(c.timer);
    answer.body.idiag_uid = c.uid;
    answer.body.id.idiag_sport = htons(40000);
    answer.body.id.idiag_dport = htons(3000);
    answer.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    answer.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);

    std::uint32_t uid = 12345;
    const Peer::DiagnosticsAnswer read = Peer::readDiagnosticsAnswer(&answer, sizeof answer, 7, lookup, uid);
    if (c.owner) {
        EXPECT_EQ(read, Peer::DiagnosticsAnswer::Found);
        EXPECT_EQ(uid, *c.owner);
    } else {
        EXPECT_EQ(read, Peer::DiagnosticsAnswer::NotFound);
    }
    // An answer to another question is none to this one.
    EXPECT_EQ(Peer::readDiagnosticsAnswer(&answer, sizeof answer, 8, lookup, uid),
              Peer::DiagnosticsAnswer::NoAnswer);
}

TEST_P(CannedAnswer, TablesCountOnlyConnectedSockets) {
    const SocketCase& c = GetParam();
    char row[256];
    // As the kernel prints a socket: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode".
    std::snprintf(
        row, sizeof row,
        "   3: 0100007F:9C40 0100007F:0BB8 %02X 00000000:00000000 %02X:00001770 00000000 %5u        0 %u\n",
        c.state, c.timer, c.uid, c.timer == Peer::kTimeWaitTimer ? 0u : 4711u);
    const std::string table =
        std::string("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                    "timeout inode\n") +
        // Our own end of the connection, and an unrelated socket of the same user.
        "   0: 0100007F:0BB8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 99\n"
        "   1: 0100007F:9C41 0100007F:0BB8 01 00000000:00000000 00:00000000 00000000  1000        0 98\n" +
        row;
    EXPECT_EQ(Peer::ownerInTableText(table, theConnection()), c.owner);
}

INSTANTIATE_TEST_SUITE_P(Table, CannedAnswer, testing::ValuesIn(kSockets),
                         [](const auto& info) { return std::string(info.param.name); });

// A time-wait entry listed after a connected socket of the same ends (a new connection on the
// same ports) does not hide it, nor does one listed before it.
TEST(CannedTable, ATimeWaitEntryBesideALiveSocketOfTheSameEndsLeavesTheLiveOne) {
    const std::string heading = "  sl  local_address rem_address   st\n";
    const std::string live =
        "   0: 0100007F:9C40 0100007F:0BB8 01 00000000:00000000 00:00000000 00000000  1000        0 5\n";
    const std::string closed =
        "   1: 0100007F:9C40 0100007F:0BB8 05 00000000:00000000 03:00001770 00000000     0        0 0\n";
    EXPECT_EQ(Peer::ownerInTableText(heading + live + closed, theConnection()), 1000u);
    EXPECT_EQ(Peer::ownerInTableText(heading + closed + live, theConnection()), 1000u);
}

} // namespace
