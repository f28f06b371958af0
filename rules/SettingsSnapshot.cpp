/*
 * Makes a snapshot: values, declared first, are moved in before origins parse them.
 */
#include "rules/SettingsSnapshot.h"

namespace Rules {

SettingsSnapshot::SettingsSnapshot(HorosSettings settings)
    : values(std::move(settings)), origins(values.browserOrigins) {}

} // namespace Rules
