#include "app/InstanceCommand.h"

InstanceCommand CommandOfStart(StartAction action) {
    switch (action) {
    case StartAction::ShowActivity:
        return InstanceCommand::ShowActivity;
    case StartAction::ShowSettings:
        return InstanceCommand::OpenSettings;
    case StartAction::Quit:
        return InstanceCommand::AskToQuit;
    default:
        return InstanceCommand::None;
    }
}

std::string NoticeOfCommand(InstanceCommand command) {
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
    return "start";
}

std::optional<InstanceCommand> CommandOfNotice(std::string_view notice) {
    for (InstanceCommand command : {InstanceCommand::None, InstanceCommand::ShowActivity,
                                    InstanceCommand::OpenSettings, InstanceCommand::AskToQuit})
        if (notice == NoticeOfCommand(command))
            return command;
    return std::nullopt;
}
