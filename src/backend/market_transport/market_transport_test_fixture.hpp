// Test-only: an application state for the overseas transport, on the account
// fixture (scripted account service, in-memory key-chain, manual clock), with
// the transport's limits and clock injected, and a runner for one coroutine.
// Not part of the service.
#pragma once

#include <memory>
#include <optional>

#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/market_transport/transport_reservations.hpp"

namespace orv::market_transport::testing {

using account::testing::AccountFixture;
using account::testing::TaskThread;

struct TransportFixture : AccountFixture {
  std::shared_ptr<TransportTimeLimits> limits = std::make_shared<TransportTimeLimits>();

  TransportFixture() {
    limits->clock = clock;
    limits->transport_request = std::chrono::milliseconds(800);
    limits->overseas_history = std::chrono::milliseconds(800);
    state->transport_limits = limits;
    put_session("access-1", "u1", account::testing::kWallStart + 3600);
    transport_reservation_table().clear();
  }
  ~TransportFixture() { transport_reservation_table().clear(); }

  account::AccountSessionIdentity identity() { return account::account_session_identity(*state).value(); }
  void bump_generation() { (*state->account_session.lock())->generation += 1; }

  // Runs `make()` on a thread of its own and waits for its result.
  template <class T, class F>
  T run(F make) {
    std::optional<T> out;
    {
      TaskThread runner;
      runner.start(make, &out);
      runner.wait_all();
    }
    return std::move(*out);
  }
};

}  // namespace orv::market_transport::testing
