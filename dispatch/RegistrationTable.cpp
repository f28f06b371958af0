/*
 * Keeps two maps in step: each user's open registrations, oldest first, and each registration's
 * owner. A removal by descriptor alone can then find its user, and current() reads the newest one.
 * add first drops any earlier entry for the same number, then checks both limits.
 */
#include "dispatch/RegistrationTable.h"

#include <algorithm>

namespace Dispatch {

// Limits of 0 are raised to 1, so the table always admits at least one registration.
RegistrationTable::RegistrationTable(std::size_t mostPerUser, std::size_t mostInAll)
    : mostPerUser_(std::max<std::size_t>(1, mostPerUser)), mostInAll_(std::max<std::size_t>(1, mostInAll)) {}

bool RegistrationTable::add(std::uint32_t uid, int registration) {
    remove(registration); // a descriptor number reused after a close is a new registration
    if (owners_.size() >= mostInAll_)
        return false;
    const auto user = byUser_.find(uid);
    if (user != byUser_.end() && user->second.size() >= mostPerUser_)
        return false;
    byUser_[uid].push_back(registration);
    owners_[registration] = uid;
    return true;
}

void RegistrationTable::remove(int registration) {
    const auto owner = owners_.find(registration);
    if (owner == owners_.end())
        return;
    const auto user = byUser_.find(owner->second);
    owners_.erase(owner);
    if (user == byUser_.end())
        return;
    std::vector<int>& list = user->second;
    list.erase(std::remove(list.begin(), list.end(), registration), list.end());
    if (list.empty())
        byUser_.erase(user);
}

std::optional<int> RegistrationTable::current(std::uint32_t uid) const {
    const auto user = byUser_.find(uid);
    if (user == byUser_.end() || user->second.empty())
        return std::nullopt;
    // The newest is last. Adding 5 and then 7 for one user makes 7 serve; removing 7 lets 5 serve
    // again.
    return user->second.back();
}

} // namespace Dispatch
