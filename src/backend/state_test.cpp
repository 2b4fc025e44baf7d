#include "backend/state.hpp"

#include <gtest/gtest.h>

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
  EXPECT_FALSE((*gate)->push_allowed);
  EXPECT_FALSE((*gate)->frozen);
  EXPECT_FALSE(**state->futures_market_lease.lock());
}

}  // namespace
}  // namespace orv
