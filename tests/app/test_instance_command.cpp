// The words a second start sends for the tray menu's commands, and how the running instance reads
// them back.
#include "app/InstanceCommand.h"

#include <gtest/gtest.h>

namespace {

// One row per start action, with the command it becomes and the word that command is sent as. Each
// row is checked in both directions, so reading a word back must invert writing it. Run becomes
// None, yet it still sends "start".
TEST(InstanceCommand, EachStartActionSendsItsWordAndTheWordReadsBack) {
    const struct {
        App::StartAction action;
        App::InstanceCommand command;
        const char* word;
    } rows[] = {
        {App::StartAction::Run, App::InstanceCommand::None, "start"},
        {App::StartAction::ShowActivity, App::InstanceCommand::ShowActivity, "activity"},
        {App::StartAction::ShowSettings, App::InstanceCommand::OpenSettings, "settings"},
        {App::StartAction::Quit, App::InstanceCommand::AskToQuit, "quit"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(App::commandOfStart(row.action), row.command) << row.word;
        EXPECT_EQ(App::noticeOfCommand(row.command), row.word);
        EXPECT_EQ(App::commandOfNotice(row.word), row.command) << row.word;
    }
}

// Matching is exact. Another case, a prefix, a longer word, a trailing newline, a trailing NUL or
// a leading blank each name no command.
TEST(InstanceCommand, AnyOtherNoticeNamesNoCommand) {
    for (const std::string_view notice :
         {std::string_view(""), std::string_view("quitting"), std::string_view("activit"),
          std::string_view("QUIT"), std::string_view("settings\n"), std::string_view("quit\0", 5),
          std::string_view(" start")})
        EXPECT_FALSE(App::commandOfNotice(notice).has_value()) << notice;
}

} // namespace
