#pragma once
// One immutable view of the settings: the values and the page origins parsed from them. Each
// browser request and each open-study run takes one and keeps it to the end, so nothing changes
// under it; it is shared, never copied, and the origins are parsed once per read of the file.

#include "rules/OriginPolicy.h"
#include "rules/SettingsText.h"

#include <functional>
#include <memory>

namespace Rules {

struct SettingsSnapshot {
    // Implicit: the values alone make a snapshot (tests build them from plain values).
    SettingsSnapshot(HorosSettings settings = {});

    HorosSettings values;
    OriginPolicy origins;
};

using SettingsSnapshotPtr = std::shared_ptr<const SettingsSnapshot>;
// Where a request or a run takes its snapshot from.
using SettingsSource = std::function<SettingsSnapshotPtr()>;

} // namespace Rules
