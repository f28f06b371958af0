// When the tray's activation reports make a double-click: real double-clicks from an XEmbed
// tray, and two activations within the interval from a StatusNotifierItem host.
#include "app/TrayDoubleClick.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr int kInterval = 400;

struct Report {
    QSystemTrayIcon::ActivationReason reason;
    qint64 atMs;
};

struct Case {
    const char* name;
    bool statusNotifier;
    std::vector<Report> reports;
    std::vector<bool> doubleClicks; // one answer per report
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class DoubleClickRule : public ::testing::TestWithParam<Case> {};

TEST_P(DoubleClickRule, AnswersEachReport) {
    const Case& c = GetParam();
    TrayDoubleClick rule(c.statusNotifier);
    std::vector<bool> answers;
    for (const Report& r : c.reports)
        answers.push_back(rule.report(r.reason, r.atMs, kInterval));
    EXPECT_EQ(answers, c.doubleClicks);
}

constexpr auto Trigger = QSystemTrayIcon::Trigger;
constexpr auto DoubleClick = QSystemTrayIcon::DoubleClick;
constexpr auto Context = QSystemTrayIcon::Context;
constexpr auto Middle = QSystemTrayIcon::MiddleClick;

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleClickRule,
    ::testing::Values(
        Case{"StatusNotifierOneActivation", true, {{Trigger, 1000}}, {false}},
        Case{"StatusNotifierTwoQuickActivations", true, {{Trigger, 1000}, {Trigger, 1150}}, {false, true}},
        Case{"StatusNotifierJustWithinTheInterval", true, {{Trigger, 1000}, {Trigger, 1399}}, {false, true}},
        Case{"StatusNotifierAtTheIntervalIsTwoClicks",
             true,
             {{Trigger, 1000}, {Trigger, 1400}},
             {false, false}},
        // A slow second activation starts a new pair with the third.
        Case{"StatusNotifierSlowThenQuick",
             true,
             {{Trigger, 1000}, {Trigger, 2000}, {Trigger, 2100}},
             {false, false, true}},
        // The activation that completed a double-click does not start another.
        Case{"StatusNotifierThreeQuickActivations",
             true,
             {{Trigger, 1000}, {Trigger, 1100}, {Trigger, 1200}},
             {false, true, false}},
        Case{"StatusNotifierFourQuickActivations",
             true,
             {{Trigger, 1000}, {Trigger, 1100}, {Trigger, 1200}, {Trigger, 1300}},
             {false, true, false, true}},
        Case{"StatusNotifierMenuAndMiddleClicksAreNotActivations",
             true,
             {{Context, 1000}, {Middle, 1050}, {Trigger, 1100}, {Context, 1150}},
             {false, false, false, false}},
        // An XEmbed tray reports a double-click as an activation followed by a double-click: one.
        Case{"XEmbedDoubleClick", false, {{Trigger, 1000}, {DoubleClick, 1150}}, {false, true}},
        Case{"XEmbedTwoQuickSingleActivationsAreNoDoubleClick",
             false,
             {{Trigger, 1000}, {Trigger, 1100}},
             {false, false}},
        // A triple click: press, double-click, press; the third press pairs with nothing.
        Case{"XEmbedTripleClick",
             false,
             {{Trigger, 1000}, {DoubleClick, 1100}, {Trigger, 1200}},
             {false, true, false}},
        // Should a StatusNotifierItem host ever report a double-click, it counts once and leaves
        // no activation behind to pair with.
        Case{"StatusNotifierReportedDoubleClick",
             true,
             {{Trigger, 1000}, {DoubleClick, 1100}, {Trigger, 1200}},
             {false, true, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
