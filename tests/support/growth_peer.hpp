// The growth table's loopback peer for the rows whose input is a reply of an
// outside service (the market router, iwencai, the update and telemetry
// services): one server for the process that answers with the row's body,
// and a signed-in session whose market router it is.
#pragma once

#include <string>

#include "backend/core/state.hpp"
#include "support/fake_http_server.hpp"

namespace orv::test {

// The one peer of the process; it answers every request with the body of the
// row being run (an empty 200 until a row sets its handler).
inline FakeHttpServer& reply_peer() {
  static FakeHttpServer server([](const FakeRequest&) { return FakeReply{}; });
  return server;
}

// Makes the peer answer every request with `body` (JSON) and `status`.
inline FakeHttpServer& serving(std::string body, int status = 200) {
  FakeHttpServer& peer = reply_peer();
  peer.set_handler([body = std::move(body), status](const FakeRequest&) {
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
  });
  return peer;
}

// A signed-in session whose market router is the reply peer, for one run;
// the service state's router and session are put back as they were.
class RouterSession {
 public:
  explicit RouterSession(AppState& state) : state_(state), data_api_(state.endpoints.data_api) {
    state_.endpoints.data_api = reply_peer().base_url();
    auto s = state_.account_session.lock();
    (*s)->access_token = "growth-token";
    (*s)->account_id = "acct1";
    (*s)->access_expires_at = 4102444800;  // 2100-01-01
  }
  ~RouterSession() {
    state_.endpoints.data_api = data_api_;
    auto s = state_.account_session.lock();
    (*s)->access_token.clear();
    (*s)->account_id.clear();
    (*s)->access_expires_at = 0;
  }
  RouterSession(const RouterSession&) = delete;
  RouterSession& operator=(const RouterSession&) = delete;

 private:
  AppState& state_;
  std::string data_api_;
};

}  // namespace orv::test
