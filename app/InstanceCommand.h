#pragma once
// What a start asks the running instance to do: the tray menu's commands, passed on by a second
// start as one word ("start", "activity", "settings", "quit").

#include "app/CommandLine.h"

#include <optional>
#include <string>
#include <string_view>

namespace App {

enum class InstanceCommand { None, ShowActivity, OpenSettings, AskToQuit };

// The command that a start with this action carries; None for a plain start.
InstanceCommand commandOfStart(StartAction action);
// The word a second start sends for the command.
std::string noticeOfCommand(InstanceCommand command);
// The command a notice names; nothing for any other text (also a prefix or a longer word, or a
// different case).
std::optional<InstanceCommand> commandOfNotice(std::string_view notice);

} // namespace App
