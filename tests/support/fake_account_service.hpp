// A scripted stand-in for the account service: per path, a list of replies
// given out in call order (the last one repeats), every request recorded.
// Paths without a script answer 404 {"detail":{"error":"not_found"}}.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace orv::test {

class FakeAccountService {
 public:
  FakeAccountService();

  // Replaces the script of `path` (the target without its query).
  void script(const std::string& path, std::vector<FakeReply> replies);
  // Requests received for `path`, in order (every path when empty).
  std::vector<FakeRequest> requests(const std::string& path = {}) const;
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }

  // A JSON reply.
  static FakeReply json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  FakeReply answer(const FakeRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeReply>> scripts_;
  std::map<std::string, size_t> calls_;
  FakeHttpServer server_;
};

}  // namespace orv::test
