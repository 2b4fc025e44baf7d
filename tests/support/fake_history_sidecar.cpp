/*
 * Plays a history sidecar with replies a test can swap at run time. answer() chooses by path, and
 * the setters change the stored replies under the same mutex_. The request queries keep no state
 * of their own: they filter what the server recorded, and cancelled_ids() and wait_for_cancels()
 * build on requests().
 */
#include "support/fake_history_sidecar.hpp"

#include <thread>

namespace orv::test {

FakeHistorySidecar::FakeHistorySidecar() : server_([this](const FakeRequest& r) { return answer(r); }) {}

FakeReply FakeHistorySidecar::answer(const FakeRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::function<FakeReply(const FakeRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (path == "/health") return FakeReply{health_, "", {}, "ok"};
    if (path == "/history/shadow/cancel") return FakeReply{200, "", {{"Content-Type", "application/json"}}, "{}"};
    if (path == "/history") return history_;
    if (path != "/history/shadow/source-capabilities")
      return FakeReply{404, "", {{"Content-Type", "application/json"}}, R"({"detail":"not found"})"};
    // A handler, once set, wins over the stored reply; setting an empty one brings the stored
    // reply back.
    if (!capabilities_handler_) return capabilities_;
    handler = capabilities_handler_;
  }
  // Runs on a copy after the lock is gone, so a handler may block or call the setters without
  // deadlock.
  return handler(request);
}

void FakeHistorySidecar::set_health(int status) {
  std::lock_guard lock(mutex_);
  health_ = status;
}

void FakeHistorySidecar::set_capabilities(FakeReply reply) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(reply);
}

void FakeHistorySidecar::set_capabilities_json(std::string body) {
  // set_capabilities() takes mutex_ itself, so it must not be held here.
  set_capabilities(FakeReply{200, "", {{"Content-Type", "application/json"}}, std::move(body)});
}

void FakeHistorySidecar::set_capabilities_handler(std::function<FakeReply(const FakeRequest&)> handler) {
  std::lock_guard lock(mutex_);
  capabilities_handler_ = std::move(handler);
}

void FakeHistorySidecar::set_history(FakeReply reply) {
  std::lock_guard lock(mutex_);
  history_ = std::move(reply);
}

std::vector<FakeRequest> FakeHistorySidecar::requests(const std::string& path_prefix) const {
  std::vector<FakeRequest> out;
  // Compares the start of the whole target: "/history" also matches "/history/shadow/cancel", and
  // an empty prefix matches everything.
  for (auto& r : server_.requests())
    if (r.target.starts_with(path_prefix)) out.push_back(r);
  return out;
}

std::vector<FakeRequest> FakeHistorySidecar::capability_requests() const {
  return requests("/history/shadow/source-capabilities");
}

std::vector<std::string> FakeHistorySidecar::cancelled_ids() const {
  std::vector<std::string> out;
  const std::string key = "sidecar_request_id=";
  for (auto& r : requests("/history/shadow/cancel")) {
    if (r.method != "POST") continue;
    auto at = r.target.find(key);
    // Takes all that follows the key, undecoded, including later parameters. A POST without the
    // key adds an empty string, so it still counts as a cancel.
    out.push_back(at == std::string::npos ? std::string() : r.target.substr(at + key.size()));
  }
  return out;
}

std::vector<std::string> FakeHistorySidecar::wait_for_cancels(size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto ids = cancelled_ids();
  while (ids.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ids = cancelled_ids();
  }
  // May hold fewer than count ids when the limit passed, or more when extra cancels came in;
  // callers check the size.
  return ids;
}

}  // namespace orv::test
