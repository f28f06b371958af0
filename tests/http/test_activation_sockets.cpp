/*
 * Table tests for parseActivationSockets, called with a process id text, a descriptor count text,
 * a colon-separated name list and 42 as the current process id. Each row gives the descriptor and
 * name pairs it expects. The rows show descriptors counted from 3, a missing or empty name read as
 * "unknown" and surplus names dropped. A different process id, a missing value, zero, trailing or
 * leading junk, a negative count or a very large count yields no sockets.
 */
#include "http/ActivationSockets.h"

#include <gtest/gtest.h>

namespace {
// Also names the instantiated test, so each value must be unique and a valid test name.
struct Row {
    const char* name;
    const char* pid;
    const char* fds;
    const char* names;
    std::vector<std::pair<int, std::string>> expected;
};

class ActivationSocketsTable : public ::testing::TestWithParam<Row> {};

// Turns the result into plain pairs so that whole vectors compare in one check and a failure
// prints both sides.
std::vector<std::pair<int, std::string>> flat(const std::vector<Http::ActivationSocket>& sockets) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& socket : sockets)
        out.emplace_back(socket.fd, socket.name);
    return out;
}
} // namespace

TEST_P(ActivationSocketsTable, Parses) {
    const Row& row = GetParam();
    EXPECT_EQ(flat(Http::parseActivationSockets(row.pid, row.fds, row.names, 42)), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ActivationSocketsTable,
    ::testing::Values(Row{"three_named",
                          "42",
                          "3",
                          "http:http:registration",
                          {{3, "http"}, {4, "http"}, {5, "registration"}}},
                      Row{"unnamed", "42", "2", nullptr, {{3, "unknown"}, {4, "unknown"}}},
                      Row{"fewer_names", "42", "2", "http", {{3, "http"}, {4, "unknown"}}},
                      Row{"empty_name", "42", "2", ":registration", {{3, "unknown"}, {4, "registration"}}},
                      Row{"more_names", "42", "1", "a:b", {{3, "a"}}},
                      Row{"another_process", "43", "3", "a:b:c", {}},
                      Row{"no_pid", nullptr, "3", nullptr, {}}, Row{"no_count", "42", nullptr, nullptr, {}},
                      Row{"zero", "42", "0", nullptr, {}}, Row{"not_a_number", "42", "3x", nullptr, {}},
                      Row{"negative", "42", "-1", nullptr, {}},
                      Row{"pid_with_blank", " 42", "1", nullptr, {}},
                      Row{"too_many", "42", "100000", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });
