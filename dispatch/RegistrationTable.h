#pragma once
// Which registration serves each user: the latest of that user's open registrations; when it
// goes, the one before it serves again (two sessions of one user, the newer one in front).
// Registrations are named by their connection's descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Dispatch {

class RegistrationTable final {
public:
    // mostPerUser: how many registrations one user may hold open; mostInAll: how many all users
    // together may (each at least 1).
    RegistrationTable(std::size_t mostPerUser, std::size_t mostInAll);

    // Adds a registration for uid, which serves from now on. Refused (false, nothing changed)
    // when the user already holds mostPerUser or the table is full: the new one is closed, never
    // an older one, whose end the program may keep open with hand-overs queued unread.
    bool add(std::uint32_t uid, int registration);
    // Removes a registration, wherever it stands; an unknown one changes nothing.
    void remove(int registration);
    // The registration that serves uid.
    std::optional<int> current(std::uint32_t uid) const;
    std::size_t size() const { return owners_.size(); }

private:
    std::size_t mostPerUser_;
    std::size_t mostInAll_;
    std::unordered_map<std::uint32_t, std::vector<int>> byUser_; // oldest first
    std::unordered_map<int, std::uint32_t> owners_;
};

} // namespace Dispatch
