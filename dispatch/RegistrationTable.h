#pragma once
// Which registration serves each user: the latest of that user's open registrations; when it
// goes, the one before it serves again (two sessions of one user, the newer one in front).
// Registrations are named by their connection's descriptor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class RegistrationTable final {
public:
    // mostPerUser: how many registrations one user may hold open (at least 1).
    explicit RegistrationTable(std::size_t mostPerUser);

    // Adds a registration for uid, which serves from now on. Returns the user's oldest one when
    // the user already held mostPerUser (it is out of the table: the caller closes it).
    std::optional<int> add(std::uint32_t uid, int registration);
    // Removes a registration, wherever it stands; an unknown one changes nothing.
    void remove(int registration);
    // The registration that serves uid.
    std::optional<int> current(std::uint32_t uid) const;
    std::size_t size() const { return owners_.size(); }

private:
    std::size_t mostPerUser_;
    std::unordered_map<std::uint32_t, std::vector<int>> byUser_; // oldest first
    std::unordered_map<int, std::uint32_t> owners_;
};

