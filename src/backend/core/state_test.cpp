#include "backend/core/state.hpp"

#include "backend/market_transport/stream_ticket_cache.hpp"

#include <gtest/gtest.h>

#include "platform/async_mutex.hpp"
#include "platform/async_semaphore.hpp"

namespace orv {
namespace {

TEST(AppStateTest, StartsSignedOutWithZeroCountersAndClosedGate) {
  AppStateInputs in;
  in.runtime.inproc_port = 9123;
  in.endpoints.data_api = "https://d.example";
  in.started_at = 1'700'000'123;
  const AppStateHandle state = make_app_state(std::move(in));
  const AppStateHandle clone = state;
  EXPECT_EQ(clone.get(), state.get());
  EXPECT_EQ(state->runtime.inproc_port, 9123);
  EXPECT_EQ(state->endpoints.data_api, "https://d.example");
  EXPECT_EQ(state->started_at, 1'700'000'123u);
  EXPECT_EQ(state->static_hits.load() + state->proxy_hits.load() + state->client_log_hits.load() +
                state->account_refresh_generation.load(),
            0u);
  EXPECT_TRUE((*state->proxy_paths.lock())->empty());
  auto session = state->account_session.lock();
  EXPECT_TRUE((*session)->access_token.empty());
  EXPECT_EQ((*session)->generation, 0u);
  auto gate = state->sync_gate.lock();
  EXPECT_FALSE((*gate)->reconciled);
  EXPECT_FALSE((*gate)->delete_pending);
  EXPECT_FALSE((**state->account_refresh_state.lock()).has_value());
  EXPECT_FALSE((*state->account_refresh_result.lock())->fingerprint.has_value());
  EXPECT_NE(state->secret_store, nullptr);
  EXPECT_FALSE(**state->futures_market_lease.lock());
  const std::pair<AsyncSemaphore*, size_t> semaphores[] = {
      {state->qos_background_semaphore.get(), 3}, {state->qos_forward_semaphore.get(), 4},
      {state->history_background_semaphore.get(), 1}, {state->history_forward_semaphore.get(), 2},
      {state->workspace_session_lock.get(), 1}};
  for (const auto& [sem, permits] : semaphores) {
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(sem->available(), permits);
  }
  for (const auto& lock : {state->futures_authority_bootstrap_lock,
                           state->overseas_route_cache, state->account_refresh_lock,
                           state->sync_write_lock, state->account_session_write_lock}) {
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(lock->locked());
  }
  ASSERT_NE(state->history_ticket_cache, nullptr);
  EXPECT_FALSE(state->history_ticket_cache->lock.locked());
  EXPECT_FALSE(state->history_ticket_cache->entry.has_value());
  ASSERT_NE(state->relay_authorization_table, nullptr);
  EXPECT_TRUE(state->relay_authorization_table->entries.empty());
}

}  // namespace
}  // namespace orv
