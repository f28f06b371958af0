#pragma once
// The settings in effect for one settings file: what the last load left in force, also when it
// could not write the file back (see loadSettingsFrom). Kept by whoever loads the file (the
// settings watch, the dialog); any thread.

#include "rules/SettingsSnapshot.h"

#include <mutex>

namespace App {

class SettingsInEffect final {
public:
    // Before the first load: the empty values, port 0.
    Rules::SettingsSnapshotPtr snapshot() const;
    Rules::HorosSettings values() const { return snapshot()->values; }
    // Puts the values in force, parsed once; returns the snapshot made of them.
    Rules::SettingsSnapshotPtr set(const Rules::HorosSettings& values);

private:
    // Loads on the HTTP threads publish while the main thread reads; only the pointer is guarded.
    mutable std::mutex lock_;
    Rules::SettingsSnapshotPtr snapshot_ = std::make_shared<const Rules::SettingsSnapshot>();
};

} // namespace App
