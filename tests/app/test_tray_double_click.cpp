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
    App::TrayDoubleClick rule(c.statusNotifier);
    std::vector<bool> answers;
    for (const Report& r : c.reports)
        answers.push_back(rule.report(r.reason, r.atMs, kInterval));
    EXPECT_EQ(answers, c.doubleClicks);
}

constexpr auto trigger = QSystemTrayIcon::Trigger;
constexpr auto doubleClick = QSystemTrayIcon::DoubleClick;
constexpr auto context = QSystemTrayIcon::Context;
constexpr auto middle = QSystemTrayIcon::MiddleClick;

INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleClickRule,
    ::testing::Values(
        Case{"StatusNotifierOneActivation", true, {{trigger, 1000}}, {false}},
        Case{"StatusNotifierTwoQuickActivations", true, {{trigger, 1000}, {trigger, 1150}}, {false, true}},
        Case{"StatusNotifierJustWithinTheInterval", true, {{trigger, 1000}, {trigger, 1399}}, {false, true}},
        Case{"StatusNotifierAtTheIntervalIsTwoClicks",
             true,
             {{trigger, 1000}, {trigger, 1400}},
             {false, false}},
        // A slow second activation starts a new pair with the third.
        Case{"StatusNotifierSlowThenQuick",
             true,
             {{trigger, 1000}, {trigger, 2000}, {trigger, 2100}},
             {false, false, true}},
        // The activation that completed a double-click does not start another.
        Case{"StatusNotifierThreeQuickActivations",
             true,
             {{trigger, 1000}, {trigger, 1100}, {trigger, 1200}},
             {false, true, false}},
        Case{"StatusNotifierFourQuickActivations",
             true,
             {{trigger, 1000}, {trigger, 1100}, {trigger, 1200}, {trigger, 1300}},
             {false, true, false, true}},
        Case{"StatusNotifierMenuAndMiddleClicksAreNotActivations",
             true,
             {{context, 1000}, {middle, 1050}, {trigger, 1100}, {context, 1150}},
             {false, false, false, false}},
        // An XEmbed tray reports a double-click as an activation followed by a double-click: one.
        Case{"XEmbedDoubleClick", false, {{trigger, 1000}, {doubleClick, 1150}}, {false, true}},
        Case{"XEmbedTwoQuickSingleActivationsAreNoDoubleClick",
             false,
             {{trigger, 1000}, {trigger, 1100}},
             {false, false}},
        // A triple click: press, double-click, press; the third press pairs with nothing.
        Case{"XEmbedTripleClick",
             false,
             {{trigger, 1000}, {doubleClick, 1100}, {trigger, 1200}},
             {false, true, false}},
        // Should a StatusNotifierItem host ever report a double-click, it counts once and leaves
        // no activation behind to pair with.
        Case{"StatusNotifierReportedDoubleClick",
             true,
             {{trigger, 1000}, {doubleClick, 1100}, {trigger, 1200}},
             {false, true, false}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
