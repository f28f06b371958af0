// Placeholder until the settings file code lands.
#include "Settings.h"
#include "SysUtils.h"

std::string SettingsFilePath() { return ExecutableFolder() + "Vestrak.ini"; }
HorosSettings LoadSettings() { return {}; }
HorosSettings CurrentSettings() { return {}; }
void SaveSettings(const std::string&, const std::string&, const std::string&) {}
