#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

struct ParseCase {
    const char* Name;
    std::vector<std::string> Arguments;
    StartAction Action;
    std::string Error;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.Name;
}

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesTheActionOrTheError) {
    const CommandLine result = ParseCommandLine(GetParam().Arguments);
    EXPECT_EQ(result.Action, GetParam().Action);
    EXPECT_EQ(result.Error, GetParam().Error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Parse,
    testing::Values(
        ParseCase{"NoArguments", {}, StartAction::Run, ""},
        ParseCase{"Version", {"--version"}, StartAction::PrintVersion, ""},
        ParseCase{"Help", {"--help"}, StartAction::PrintHelp, ""},
        ParseCase{"Activity", {"--activity"}, StartAction::ShowActivity, ""},
        ParseCase{"Settings", {"--settings"}, StartAction::ShowSettings, ""},
        ParseCase{"Quit", {"--quit"}, StartAction::Quit, ""},
        ParseCase{"SameCommandTwice", {"--quit", "--quit"}, StartAction::Quit, ""},
        ParseCase{"HelpWinsOverVersionAndCommands",
                  {"--settings", "--version", "--help"},
                  StartAction::PrintHelp,
                  ""},
        ParseCase{"VersionWinsOverACommand", {"--quit", "--version"}, StartAction::PrintVersion, ""},
        ParseCase{"Unknown", {"--bogus"}, StartAction::UsageError, "unknown option '--bogus'"},
        ParseCase{"UnknownWinsOverHelp", {"--help", "-h"}, StartAction::UsageError, "unknown option '-h'"},
        ParseCase{
            "OptionWithAValue", {"--version=2"}, StartAction::UsageError, "unknown option '--version=2'"},
        ParseCase{"QtOption", {"-platform", "xcb"}, StartAction::UsageError, "unknown option '-platform'"},
        ParseCase{"Argument", {"study"}, StartAction::UsageError, "unexpected argument 'study'"},
        ParseCase{"EmptyArgument", {""}, StartAction::UsageError, "unexpected argument ''"},
        ParseCase{"TwoCommands",
                  {"--activity", "--quit"},
                  StartAction::UsageError,
                  "only one of --activity, --settings and --quit may be given"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.Name); });

// What a start prints, through real streams.
struct Printed {
    std::optional<int> ExitCode;
    std::string Out;
    std::string Err;
};

std::string Contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

Printed Answer(const std::vector<std::string>& arguments) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Printed p;
    p.ExitCode = AnswerBeforeStart(ParseCommandLine(arguments), out, err);
    p.Out = Contents(out);
    p.Err = Contents(err);
    return p;
}

TEST(Answer, VersionAndHelpGoToStandardOutputWithExitCode0) {
    const Printed version = Answer({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_TRUE(std::regex_match(version.Out, std::regex("Vestrak [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.Out;
    EXPECT_EQ(version.Err, "");

    const Printed help = Answer({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Out, UsageText());
    EXPECT_EQ(help.Err, "");
    for (const char* option : {"--activity", "--settings", "--quit", "--help", "--version"})
        EXPECT_NE(help.Out.find(option), std::string::npos) << option;
}

TEST(Answer, AWrongOptionPrintsTheErrorAndTheUsageToStandardErrorWithExitCode2) {
    const Printed wrong = Answer({"--bogus"});
    EXPECT_EQ(wrong.ExitCode, 2);
    EXPECT_EQ(wrong.Out, "");
    EXPECT_EQ(wrong.Err, "vestrak: unknown option '--bogus'\n" + UsageText());
}

TEST(Answer, StartsPrintNothing) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--activity"}, {"--settings"}, {"--quit"}}) {
        const Printed start = Answer(arguments);
        EXPECT_EQ(start.ExitCode, std::nullopt);
        EXPECT_EQ(start.Out + start.Err, "");
    }
}

TEST(Answer, AnOutputThatCannotBeWrittenGivesExitCode1) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(AnswerBeforeStart(ParseCommandLine({"--help"}), full, stderr), 1);
    std::fclose(full);
}

} // namespace
