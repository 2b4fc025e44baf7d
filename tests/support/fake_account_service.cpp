/*
 * Answers requests from per-path scripts through a server whose handler is answer(). A request
 * first waits while its path is held, then takes the next scripted reply. hold_mutex_ guards the
 * held path and count, mutex_ the scripts and call counts; answer() takes them one after the
 * other, so script() still works while a reply is held.
 */
#include "support/fake_account_service.hpp"

namespace orv::test {

FakeAccountService::FakeAccountService() : server_([this](const FakeRequest& r) { return answer(r); }) {}

// server_ is destroyed after this body, so handlers waiting in answer() must be woken first.
FakeAccountService::~FakeAccountService() { release(); }

void FakeAccountService::hold(const std::string& path) {
  std::lock_guard lock(hold_mutex_);
  held_path_ = path;
}

void FakeAccountService::release() {
  {
    std::lock_guard lock(hold_mutex_);
    held_path_.clear();
  }
  hold_cv_.notify_all();
}

size_t FakeAccountService::held() const {
  std::lock_guard lock(hold_mutex_);
  return held_count_;
}

FakeReply FakeAccountService::json(int status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

void FakeAccountService::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
  // A new script starts from its first reply, whatever was called before.
  calls_[path] = 0;
}

std::vector<FakeRequest> FakeAccountService::requests(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.requests()) {
    // Without a query find() gives npos, and substr() keeps the whole target.
    if (path.empty() || r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

FakeReply FakeAccountService::answer(const FakeRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::unique_lock lock(hold_mutex_);
    if (!held_path_.empty() && held_path_ == path) {
      ++held_count_;
      hold_cv_.wait(lock, [&] { return held_path_ != path; });
      --held_count_;
    }
  }
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return json(404, R"({"detail":{"error":"not_found"}})");
  size_t& n = calls_[path];
  // With two replies, calls 0, 1 and 2 use indexes 0, 1 and 1.
  const FakeReply& reply = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  return reply;
}

}  // namespace orv::test
