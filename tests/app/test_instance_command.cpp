// The words a second start sends for the tray menu's commands, and how the running instance reads
// them back.
#include "app/InstanceCommand.h"

#include <gtest/gtest.h>

namespace {

TEST(InstanceCommand, EachStartActionSendsItsWordAndTheWordReadsBack) {
    const struct {
        StartAction action;
        InstanceCommand command;
        const char* word;
    } rows[] = {
        {StartAction::Run, InstanceCommand::None, "start"},
        {StartAction::ShowActivity, InstanceCommand::ShowActivity, "activity"},
        {StartAction::ShowSettings, InstanceCommand::OpenSettings, "settings"},
        {StartAction::Quit, InstanceCommand::AskToQuit, "quit"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CommandOfStart(row.action), row.command) << row.word;
        EXPECT_EQ(NoticeOfCommand(row.command), row.word);
        EXPECT_EQ(CommandOfNotice(row.word), row.command) << row.word;
    }
}

TEST(InstanceCommand, AnyOtherNoticeNamesNoCommand) {
    for (const std::string_view notice :
         {std::string_view(""), std::string_view("quitting"), std::string_view("activit"),
          std::string_view("QUIT"), std::string_view("settings\n"), std::string_view("quit\0", 5),
          std::string_view(" start")})
        EXPECT_FALSE(CommandOfNotice(notice).has_value()) << notice;
}

} // namespace
