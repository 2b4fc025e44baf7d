/*
 * Exercises the reservation table with fixed time points, so expiry is tested by passing a later
 * `now` instead of waiting. Each test builds its own table and leaves the process-wide one alone,
 * so no entry carries over. The cases follow a signal through takeover, sharing, pruning,
 * cancelling and release.
 */
#include "backend/market_transport/transport_reservations.hpp"

#include <gtest/gtest.h>

namespace orv::market_transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kReservationTestLife{10'000};
// With the 10 s life, an entry made at this point (1000 s) has its deadline at 1010 s.
const Clock::time_point kReservationTestStart = Clock::time_point(seconds(1000));

TEST(TransportReservationsTest, NewerEpochFiresTheOlderSignalAndOwnsTheEntry) {
  TransportReservationTable table;
  auto first = table.register_reservation("owner-aaaaaaaaaaaa", 1, kReservationTestStart, kReservationTestLife);
  int woken = 0;
  // Capturing the local counter by reference works because the takeover below fires the signal
  // synchronously.
  first.signal->on_fire([&] { ++woken; });
  auto second = table.register_reservation("owner-aaaaaaaaaaaa", 2, kReservationTestStart, kReservationTestLife);
  EXPECT_TRUE(first.signal->fired());
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(second.signal->fired());
  EXPECT_NE(first.signal, second.signal);
  table.release(first);  // taken over: the newer entry survives
  // The release carried epoch 1 and the entry holds 2, so nothing was removed.
  EXPECT_EQ(table.entry("owner-aaaaaaaaaaaa").epoch, 2u);
  table.release(second);
  EXPECT_EQ(table.size(), 0u);
}

TEST(TransportReservationsTest, SameEpochSharesOneSignalAndFirstReleaseRemovesIt) {
  TransportReservationTable table;
  auto a = table.register_reservation("owner-bbbbbbbbbbbb", 7, kReservationTestStart, kReservationTestLife);
  auto b = table.register_reservation("owner-bbbbbbbbbbbb", 7, kReservationTestStart, kReservationTestLife);
  EXPECT_EQ(a.signal, b.signal);
  EXPECT_FALSE(a.signal->fired());
  // The table does not count holders: releasing `a` removes the entry although `b` still holds the
  // same signal.
  table.release(a);
  EXPECT_EQ(table.size(), 0u);
  // The survivor can no longer be reached by a cancel of its epoch: a new idle entry is made instead.
  table.cancel("owner-bbbbbbbbbbbb", 7, kReservationTestStart, kReservationTestLife);
  EXPECT_FALSE(b.signal->fired());
  table.release(b);  // the idle entry has another signal: it stays
  EXPECT_EQ(table.size(), 1u);
  TransportReservation empty;
  // An empty owner returns before the table is searched.
  table.release(empty);
  EXPECT_EQ(table.size(), 1u);
}

TEST(TransportReservationsTest, PruningSparesEntriesInUse) {
  TransportReservationTable table;
  table.cancel("idle-cccccccccccccc", 1, kReservationTestStart, kReservationTestLife);
  auto held = table.register_reservation("held-dddddddddddddd", 1, kReservationTestStart, kReservationTestLife);
  EXPECT_EQ(table.size(), 2u);
  // At 1011 s both earlier deadlines have passed, but only the entry made by the cancel is idle,
  // so only that one goes.
  table.register_reservation("other-eeeeeeeeeeeee", 1, kReservationTestStart + seconds(11), kReservationTestLife);
  // A null signal is how entry() shows that the owner is absent.
  EXPECT_EQ(table.entry("idle-cccccccccccccc").signal, nullptr);
  EXPECT_EQ(table.entry("held-dddddddddddddd").epoch, 1u);
  table.register_reservation("other-eeeeeeeeeeeee", 1, kReservationTestStart + seconds(3600), kReservationTestLife);
  EXPECT_EQ(table.entry("held-dddddddddddddd").epoch, 1u);
  table.release(held);
}

TEST(TransportReservationsTest, CancelBeforeAndAfterRegistration) {
  TransportReservationTable table;
  // Before: a fired idle entry that a registration of the same epoch takes over.
  table.cancel("owner-ffffffffffff", 3, kReservationTestStart, kReservationTestLife);
  table.cancel("owner-ffffffffffff", 3, kReservationTestStart, kReservationTestLife);  // already fired: no change
  // One second later the idle entry is still within its life. The equal epoch keeps its signal, so
  // this request starts out cancelled.
  auto same = table.register_reservation("owner-ffffffffffff", 3, kReservationTestStart + seconds(1), kReservationTestLife);
  EXPECT_TRUE(same.signal->fired());
  table.release(same);
  table.cancel("owner-gggggggggggg", 3, kReservationTestStart, kReservationTestLife);
  // Epoch 4 differs from the cancelled 3, so the fired entry is replaced by one with a fresh
  // signal.
  auto other = table.register_reservation("owner-gggggggggggg", 4, kReservationTestStart + seconds(1), kReservationTestLife);
  EXPECT_FALSE(other.signal->fired());
  // After: a cancel of another epoch leaves the request running; its own epoch fires it.
  table.cancel("owner-gggggggggggg", 2, kReservationTestStart + seconds(2), kReservationTestLife);
  EXPECT_FALSE(other.signal->fired());
  table.cancel("owner-gggggggggggg", 4, kReservationTestStart + seconds(2), kReservationTestLife);
  EXPECT_TRUE(other.signal->fired());
  table.release(other);
}

TEST(TransportReservationsTest, FullTableCreatesNoIdleEntryUntilPruned) {
  TransportReservationTable table;
  // A running request, then idle entries up to the limit.
  auto held = table.register_reservation("held-owner-hhhhhhhhh", 1, kReservationTestStart, kReservationTestLife);
  // One held entry and 127 idle ones make 128, which is kCancelCreateLimit; the last is still
  // created because the table then holds 127.
  for (int i = 0; i < 127; ++i) table.cancel("idle-owner-" + std::to_string(100000 + i), 1, kReservationTestStart, kReservationTestLife);
  EXPECT_EQ(table.size(), 128u);
  // At 1005 s nothing has expired, so pruning frees no room and the cancel of an absent owner does
  // nothing.
  table.cancel("new-owner-hhhhhhhhhh", 1, kReservationTestStart + seconds(5), kReservationTestLife);
  EXPECT_EQ(table.size(), 128u);
  EXPECT_EQ(table.entry("new-owner-hhhhhhhhhh").signal, nullptr);
  // An existing entry can still be fired while the table is full.
  EXPECT_FALSE(held.signal->fired());
  table.cancel("held-owner-hhhhhhhhh", 1, kReservationTestStart + seconds(5), kReservationTestLife);
  EXPECT_TRUE(held.signal->fired());
  table.release(held);
  // At 1010 s the deadlines of the 127 idle entries equal `now`, which is enough to prune them.
  // The held entry was released above, so only the new one remains.
  table.cancel("new-owner-hhhhhhhhhh", 1, kReservationTestStart + seconds(10), kReservationTestLife);
  EXPECT_EQ(table.size(), 1u);
  ASSERT_NE(table.entry("new-owner-hhhhhhhhhh").signal, nullptr);
  EXPECT_TRUE(table.entry("new-owner-hhhhhhhhhh").signal->fired());
}

TEST(TransportReservationsTest, ScopedReservationReleasesOnceWhenDropped) {
  TransportReservationTable table;
  {
    ScopedTransportReservation guard(table, table.register_reservation("owner-iiiiiiiiiiii", 1, kReservationTestStart, kReservationTestLife));
    // Both holders are destroyed at the closing brace, but the moved-from one has lost its table
    // pointer and leaves the release to `moved`.
    ScopedTransportReservation moved(std::move(guard));
    EXPECT_EQ(table.size(), 1u);
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orv::market_transport
