#pragma once
// The command line: which start this is, and what the program prints for the options that end it
// at once. Plain C++ without Qt, so it runs before anything else.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace App {

enum class StartAction {
    Run,          // no option: start as always
    PrintVersion, // --version
    PrintHelp,    // --help
    ShowActivity, // --activity: the tray menu's "Procesos"
    ShowSettings, // --settings: the tray menu's "Configurar..."
    Quit,         // --quit: the tray menu's "Cerrar"
    UsageError,   // anything else
};

struct CommandLine {
    StartAction action = StartAction::Run;
    std::string error; // what was wrong, for UsageError
};

// The arguments after the program name. At most one of --activity, --settings and --quit; a
// wrong argument wins over everything else, then --help, then --version.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText();
std::string versionText();

// For --version and --help, writes the text to out and gives exit code 0 (1 when it could not be
// written); for a usage error, writes the error and the usage to err and gives 2. Nothing is
// written and no exit code given when the program is to start.
std::optional<int> answerBeforeStart(const CommandLine& commandLine, std::FILE* out, std::FILE* err);

} // namespace App
