// A scripted stand-in for the account service: per path, a list of replies
// given out in call order (the last one repeats), every request recorded.
// Paths without a script answer 404 {"detail":{"error":"not_found"}}.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace orv::test {

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();  // releases held replies first

  // Replaces the script of `path` (the target without its query).
  void script(const std::string& path, std::vector<FakeReply> replies);
  // Requests received for `path`, in order (every path when empty).
  std::vector<FakeRequest> requests(const std::string& path = {}) const;
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }

  // Holds every reply to `path` (recorded as usual) until release().
  void hold(const std::string& path);
  void release();
  // Requests whose reply is being held right now.
  size_t held() const;

  // A JSON reply.
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  FakeReply answer(const FakeRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeReply>> scripts_;
  std::map<std::string, size_t> calls_;
  mutable std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  std::string held_path_;
  size_t held_count_ = 0;
  FakeHttpServer server_;
};

}  // namespace orv::test
