/*
 * Checks a table of registrations, each a descriptor number held by a user id: a user's latest
 * registration is the one `current` answers with, removing it brings back the one before, and a
 * descriptor number belongs to at most one registration. The first constructor argument caps
 * registrations per user, the second caps the whole table.
 */
#include "dispatch/RegistrationTable.h"

#include <gtest/gtest.h>

TEST(RegistrationTable, LatestServesAndThePreviousServesAgainWhenItGoes) {
    // Caps of 16 and 100 are never reached here; a user with nothing registered gets an empty
    // answer.
    Dispatch::RegistrationTable table(16, 100);
    EXPECT_FALSE(table.current(1000));
    table.add(1000, 10);
    table.add(1001, 11);
    table.add(1000, 12);
    EXPECT_EQ(table.current(1000), 12);
    EXPECT_EQ(table.current(1001), 11);
    table.remove(12);
    EXPECT_EQ(table.current(1000), 10);
    table.remove(10);
    EXPECT_FALSE(table.current(1000));
    EXPECT_EQ(table.current(1001), 11);
    EXPECT_EQ(table.size(), 1u);
}

TEST(RegistrationTable, RemovingAnOlderOneLeavesTheLatestInFront) {
    Dispatch::RegistrationTable table(16, 100);
    table.add(1000, 10);
    table.add(1000, 11);
    table.add(1000, 12);
    table.remove(11);
    EXPECT_EQ(table.current(1000), 12);
    table.remove(12);
    EXPECT_EQ(table.current(1000), 10);
    table.remove(99); // unknown: nothing changes
    EXPECT_EQ(table.current(1000), 10);
}

TEST(RegistrationTable, AReusedDescriptorIsANewRegistrationOfItsNewUser) {
    Dispatch::RegistrationTable table(16, 100);
    table.add(1000, 10);
    table.add(1001, 10); // the first closed unnoticed, its number taken by another user
    EXPECT_FALSE(table.current(1000));
    EXPECT_EQ(table.current(1001), 10);
    // A size of 1 shows that descriptor 10 moved to user 1001 rather than being held twice.
    EXPECT_EQ(table.size(), 1u);
}

TEST(RegistrationTable, BeyondEitherCapTheNewOneIsRefusedAndTheOldOnesStay) {
    // Traced below: user 1000 stops at 2 registrations, and 10, 11 and 20 fill the table's 3.
    Dispatch::RegistrationTable table(2, 3);
    EXPECT_TRUE(table.add(1000, 10));
    EXPECT_TRUE(table.add(1000, 11));
    EXPECT_FALSE(table.add(1000, 12)); // the user's cap
    EXPECT_EQ(table.current(1000), 11);
    EXPECT_TRUE(table.add(1001, 20)); // another user's count is their own
    EXPECT_FALSE(table.add(1002, 30)); // the table is full
    EXPECT_FALSE(table.current(1002));
    EXPECT_EQ(table.size(), 3u);
    // Removing 11 frees a place both in user 1000's count and in the table's.
    table.remove(11);
    EXPECT_EQ(table.current(1000), 10);
    EXPECT_TRUE(table.add(1002, 30)); // room again
    EXPECT_EQ(table.current(1002), 30);
}
