/*
 * Translates between start actions, instance commands and the text notices a second start sends;
 * commandOfNotice inverts noticeOfCommand over the four commands.
 */
#include "app/InstanceCommand.h"

namespace App {

InstanceCommand commandOfStart(StartAction action) {
    switch (action) {
    case StartAction::ShowActivity:
        return InstanceCommand::ShowActivity;
    case StartAction::ShowSettings:
        return InstanceCommand::OpenSettings;
    case StartAction::Quit:
        return InstanceCommand::AskToQuit;
    default:
        // Run, both print actions and UsageError send no command.
        return InstanceCommand::None;
    }
}

std::string noticeOfCommand(InstanceCommand command) {
    switch (command) {
    case InstanceCommand::ShowActivity:
        return "activity";
    case InstanceCommand::OpenSettings:
        return "settings";
    case InstanceCommand::AskToQuit:
        return "quit";
    case InstanceCommand::None:
        break;
    }
    // None gives "start", the notice of a start without an option.
    return "start";
}

std::optional<InstanceCommand> commandOfNotice(std::string_view notice) {
    // Tries each command's notice in turn; "start" gives None, and an unknown notice gives no
    // value.
    for (InstanceCommand command : {InstanceCommand::None, InstanceCommand::ShowActivity,
                                    InstanceCommand::OpenSettings, InstanceCommand::AskToQuit})
        if (notice == noticeOfCommand(command))
            return command;
    return std::nullopt;
}

} // namespace App
