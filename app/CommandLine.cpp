/*
 * Parses the arguments into one StartAction and answers the options that end the program before it
 * starts. parseCommandLine returns a usage error at the first wrong argument, and only after the
 * loop lets --help win over --version, and either over a command option. answerBeforeStart then
 * prints the help, version or error text with its exit code, or gives no value so the caller goes
 * on to start.
 */
#include "app/CommandLine.h"

#include <string_view>

#ifndef VESTRAK_VERSION
#error "VESTRAK_VERSION must be defined by the build"
#endif

namespace App {

namespace {

// Maps the three command options to their actions; any other argument gives no value, and the
// caller then checks it for a leading dash.
std::optional<StartAction> commandOption(std::string_view argument) {
    if (argument == "--activity")
        return StartAction::ShowActivity;
    if (argument == "--settings")
        return StartAction::ShowSettings;
    if (argument == "--quit")
        return StartAction::Quit;
    return std::nullopt;
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    bool help = false;
    bool version = false;
    std::optional<StartAction> command;
    for (const std::string& argument : arguments) {
        if (argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (const auto action = commandOption(argument)) {
            // Repeating the same option is accepted: --quit --quit stays Quit, while --quit
            // --settings is a usage error.
            if (command && *command != *action)
                return {StartAction::UsageError,
                        "only one of --activity, --settings and --quit may be given"};
            command = action;
        } else if (!argument.empty() && argument[0] == '-') {
            return {StartAction::UsageError, "unknown option '" + argument + "'"};
        } else {
            return {StartAction::UsageError, "unexpected argument '" + argument + "'"};
        }
    }
    // Reached only when no argument was wrong: --help --version --quit gives PrintHelp.
    if (help)
        return {StartAction::PrintHelp, {}};
    if (version)
        return {StartAction::PrintVersion, {}};
    return {command.value_or(StartAction::Run), {}};
}

std::string usageText() {
    return "Usage: vestrak [OPTION]\n"
           "Opens studies in the Horos DICOM viewer when a web page in this user's browser asks\n"
           "for them on port 3000. Without an option it starts in the tray; a second start in\n"
           "the same session does nothing.\n"
           "\n"
           "  --activity  show the list of studies being retrieved (\"Procesos\")\n"
           "  --settings  open the settings dialog (\"Configurar...\")\n"
           "  --quit      close the running Vestrak (\"Cerrar\")\n"
           "  --help      show this help and exit\n"
           "  --version   show the version and exit\n"
           "\n"
           "Settings: Vestrak.ini beside the executable when the user may write to its folder,\n"
           "otherwise $XDG_CONFIG_HOME/Vestrak/Vestrak.ini (by default ~/.config/Vestrak/Vestrak.ini).\n"
           "See vestrak(1).\n";
}

std::string versionText() {
    return "Vestrak " VESTRAK_VERSION "\n";
}

std::optional<int> answerBeforeStart(const CommandLine& commandLine, std::FILE* out, std::FILE* err) {
    // Gives 0 when flushing succeeded and the stream's error flag is clear, else 1; the result of
    // fputs is not checked on its own.
    const auto print = [out](const std::string& text) {
        std::fputs(text.c_str(), out);
        return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
    };
    switch (commandLine.action) {
    case StartAction::PrintHelp:
        return print(usageText());
    case StartAction::PrintVersion:
        return print(versionText());
    case StartAction::UsageError:
        // Exit code 2 is given whether or not the text reached err.
        std::fprintf(err, "vestrak: %s\n%s", commandLine.error.c_str(), usageText().c_str());
        return 2;
    // The starting actions print nothing; naming each one keeps the switch covering every
    // enumerator.
    case StartAction::Run:
    case StartAction::ShowActivity:
    case StartAction::ShowSettings:
    case StartAction::Quit:
        break;
    }
    return std::nullopt;
}

} // namespace App
