/*
 * Checks that parseCommandLine turns an argument list into a single StartAction plus an error
 * text, and that answerBeforeStart prints what that action needs and chooses an exit code. The
 * parse table sets the order of precedence. Any unknown option or stray argument is a usage error.
 * After that, --help wins over --version, and --version wins over a command. Two different
 * commands are an error, but the same one given twice is not. The print tests give
 * answerBeforeStart temporary FILE streams and read them back, so the bytes checked are the ones
 * really written.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// One parse row: its name for the test's suffix, the arguments, and the action and error text
// expected.
struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    App::StartAction action;
    std::string error;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class Parse : public testing::TestWithParam<ParseCase> {};

// Both fields are compared, so a right action paired with a wrong or left-over error text still
// fails.
TEST_P(Parse, GivesTheActionOrTheError) {
    const App::CommandLine result = App::parseCommandLine(GetParam().arguments);
    EXPECT_EQ(result.action, GetParam().action);
    EXPECT_EQ(result.error, GetParam().error);
}

// OptionWithAValue and QtOption show that no option takes a value: --version=2 and -platform are
// refused whole, and -platform's value is never reached.
INSTANTIATE_TEST_SUITE_P(
    Table, Parse,
    testing::Values(
        ParseCase{"NoArguments", {}, App::StartAction::Run, ""},
        ParseCase{"Version", {"--version"}, App::StartAction::PrintVersion, ""},
        ParseCase{"Help", {"--help"}, App::StartAction::PrintHelp, ""},
        ParseCase{"Activity", {"--activity"}, App::StartAction::ShowActivity, ""},
        ParseCase{"Settings", {"--settings"}, App::StartAction::ShowSettings, ""},
        ParseCase{"Quit", {"--quit"}, App::StartAction::Quit, ""},
        ParseCase{"SameCommandTwice", {"--quit", "--quit"}, App::StartAction::Quit, ""},
        ParseCase{"HelpWinsOverVersionAndCommands",
                  {"--settings", "--version", "--help"},
                  App::StartAction::PrintHelp,
                  ""},
        ParseCase{"VersionWinsOverACommand", {"--quit", "--version"}, App::StartAction::PrintVersion, ""},
        ParseCase{"Unknown", {"--bogus"}, App::StartAction::UsageError, "unknown option '--bogus'"},
        ParseCase{
            "UnknownWinsOverHelp", {"--help", "-h"}, App::StartAction::UsageError, "unknown option '-h'"},
        ParseCase{"OptionWithAValue",
                  {"--version=2"},
                  App::StartAction::UsageError,
                  "unknown option '--version=2'"},
        ParseCase{
            "QtOption", {"-platform", "xcb"}, App::StartAction::UsageError, "unknown option '-platform'"},
        ParseCase{"Argument", {"study"}, App::StartAction::UsageError, "unexpected argument 'study'"},
        ParseCase{"EmptyArgument", {""}, App::StartAction::UsageError, "unexpected argument ''"},
        ParseCase{"TwoCommands",
                  {"--activity", "--quit"},
                  App::StartAction::UsageError,
                  "only one of --activity, --settings and --quit may be given"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// What a start prints, through real streams.
struct Printed {
    // Empty when the program goes on to start instead of exiting.
    std::optional<int> exitCode;
    std::string out;
    std::string err;
};

// Rewinds first because the stream's position is at the end of what was written. Reads in
// 4096-byte blocks until fread returns 0, then closes the stream, so each FILE can be read only
// once.
std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Gives answerBeforeStart two fresh temporary streams for output and error, then collects the exit
// code and both texts.
Printed answer(const std::vector<std::string>& arguments) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Printed p;
    p.exitCode = App::answerBeforeStart(App::parseCommandLine(arguments), out, err);
    p.out = contents(out);
    p.err = contents(err);
    return p;
}

TEST(Answer, VersionAndHelpGoToStandardOutputWithExitCode0) {
    const Printed version = answer({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // One line: the program name, a blank, three dot-separated numbers and a newline, e.g.
    // "Vestrak 1.4.0\n"; nothing may go to the error stream.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("Vestrak [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    EXPECT_EQ(version.err, "");

    const Printed help = answer({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, App::usageText());
    EXPECT_EQ(help.err, "");
    // Each option must appear somewhere in the usage text.
    for (const char* option : {"--activity", "--settings", "--quit", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(Answer, AWrongOptionPrintsTheErrorAndTheUsageToStandardErrorWithExitCode2) {
    const Printed wrong = answer({"--bogus"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.out, "");
    // The error comes first, with the program-name prefix and a newline, and the whole usage text
    // follows it.
    EXPECT_EQ(wrong.err, "vestrak: unknown option '--bogus'\n" + App::usageText());
}

// Run and the three commands return no exit code and print nothing, so the program goes on to
// start.
TEST(Answer, StartsPrintNothing) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--activity"}, {"--settings"}, {"--quit"}}) {
        const Printed start = answer(arguments);
        EXPECT_EQ(start.exitCode, std::nullopt);
        EXPECT_EQ(start.out + start.err, "");
    }
}

TEST(Answer, AnOutputThatCannotBeWrittenGivesExitCode1) {
    // Every write to /dev/full fails for lack of space, so printing the help fails; a system
    // without that device skips the test.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(App::answerBeforeStart(App::parseCommandLine({"--help"}), full, stderr), 1);
    std::fclose(full);
}

} // namespace
