// A fake Python sidecar for history tests: GET /health, the scripted answer of
// GET /history/shadow/source-capabilities, the scripted answer of GET
// /history, and a recorder of the POST /history/shadow/cancel notices. Every
// request is recorded; unknown paths answer 404 JSON.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace orv::test {

class FakeHistorySidecar {
 public:
  FakeHistorySidecar();
  FakeHistorySidecar(const FakeHistorySidecar&) = delete;
  FakeHistorySidecar& operator=(const FakeHistorySidecar&) = delete;

  int port() const { return server_.port(); }
  // Status of GET /health (200 unless set).
  void set_health(int status);
  // The reply of every capabilities request; a JSON body gets 200 and its type.
  void set_capabilities(FakeReply reply);
  void set_capabilities_json(std::string body);
  // Decides each capabilities reply itself (wins over set_capabilities).
  void set_capabilities_handler(std::function<FakeReply(const FakeRequest&)> handler);
  // The reply of GET /history (a no-data JSON unless set).
  void set_history(FakeReply reply);

  // Requests by path prefix, in arrival order.
  std::vector<FakeRequest> requests(const std::string& path_prefix) const;
  std::vector<FakeRequest> capability_requests() const;
  // The sidecar_request_id of each cancel notice received (undecoded).
  std::vector<std::string> cancelled_ids() const;
  // cancelled_ids once `count` have arrived, waiting at most `limit` (long enough for a loaded machine;
  // it returns as soon as they are in).
  std::vector<std::string> wait_for_cancels(size_t count,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  FakeReply answer(const FakeRequest& request);
  mutable std::mutex mutex_;
  int health_ = 200;
  FakeReply capabilities_{200, "", {{"Content-Type", "application/json"}}, "{}"};
  std::function<FakeReply(const FakeRequest&)> capabilities_handler_;
  FakeReply history_{200, "", {{"Content-Type", "application/json"}}, R"({"s":"no_data"})"};
  FakeHttpServer server_;
};

}  // namespace orv::test
