/*
 * Publishes and hands out the settings snapshot under a mutex that guards only the pointer.
 */
#include "app/SettingsInEffect.h"

namespace App {

Rules::SettingsSnapshotPtr SettingsInEffect::snapshot() const {
    std::lock_guard guard(lock_);
    return snapshot_;
}

Rules::SettingsSnapshotPtr SettingsInEffect::set(const Rules::HorosSettings& values) {
    // Made before the lock is taken, so readers wait only for the pointer swap.
    auto made = std::make_shared<const Rules::SettingsSnapshot>(values);
    std::lock_guard guard(lock_);
    snapshot_ = made;
    return made;
}

} // namespace App
