/*
 * Takes one gate through reconciling, deletion, sign-out, an exhausted generation, recovery and an
 * unusable lock. The steps share a single state and each builds on the one before, so their order
 * matters.
 */
#include "backend/cloud_sync/sync_gate.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "backend/account/account_test_fixture.hpp"
#include "backend/core/state.hpp"

namespace orv::cloud_sync {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;

TEST(SyncGateTest, DeletionTicketsAndIdentityChanges) {
  AccountFixture f;
  AppState& s = *f.state;
  ASSERT_TRUE(account::store_account_session(s, {"t", "usr_a", kWallStart + 3600, false}, false));
  mark_sync_reconciled(s);
  ASSERT_TRUE(sync_push_allowed(s));

  // While deleting: frozen, and a reconcile mark is ignored.
  auto ticket = begin_sync_delete(s, "usr_a");
  ASSERT_TRUE(ticket);
  // The ticket must hold the value from before the deletion, although the gate itself is already
  // unreconciled here.
  EXPECT_TRUE(ticket->was_reconciled);
  mark_sync_reconciled(s);
  EXPECT_FALSE(sync_push_allowed(s));
  EXPECT_EQ(sync_gate_status(s)["state"], "frozen");

  // A sign-out during the deletion: its late end changes nothing.
  ASSERT_TRUE(account::clear_account_session(s));
  ASSERT_TRUE(account::store_account_session(s, {"t", "usr_a", kWallStart + 3600, false}, false));
  // The lock guard is a temporary that goes away at the end of this statement, so
  // finish_sync_delete can take the lock next.
  const SyncGate before = **s.sync_gate.lock();
  // Reporting failure makes this a real check: the ticket remembers `reconciled` as true, so
  // honouring it would open the gate and the comparisons below would fail.
  ASSERT_TRUE(finish_sync_delete(s, *ticket, false));
  const SyncGate after = **s.sync_gate.lock();
  EXPECT_EQ(after.reconciled, before.reconciled);
  EXPECT_EQ(after.delete_generation, before.delete_generation);
  EXPECT_FALSE(after.reconciled);

  EXPECT_EQ(begin_sync_delete(s, "usr_b").error().code, "account_session_changed");
  (*s.sync_gate.lock())->delete_generation = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(begin_sync_delete(s, "usr_a").error().code, "sync_delete_generation_exhausted");
  // A sign-out raises the generation in the normal case; at the maximum it must stay there and not
  // wrap to 0.
  ASSERT_TRUE(account::clear_account_session(s));
  EXPECT_EQ((*s.sync_gate.lock())->delete_generation, std::numeric_limits<uint64_t>::max());

  // Device recovery freezes; an unusable gate lock reads as an error.
  ASSERT_TRUE(account::store_account_session(s, {"t", "usr_a", kWallStart + 3600, true}, false));
  mark_sync_reconciled(s);
  EXPECT_FALSE(sync_push_allowed(s));
  // Kept for last, because no later step could use the gate normally again.
  s.sync_gate.lock()->poison();
  EXPECT_EQ(sync_gate_status(s), nlohmann::json::parse(R"({"push_allowed":false,"s":"error","state":"frozen"})"));
  EXPECT_EQ(begin_sync_delete(s, "usr_a").error().code, "sync_gate_state_failed");
}

}  // namespace
}  // namespace orv::cloud_sync
