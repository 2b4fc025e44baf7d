// A loopback HTTP/1.1 server for window tests: serves fixed pages by path on
// 127.0.0.1 at a port of its own choosing, one request per connection, from a
// thread of its own until the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace orv::test {

class PageServer {
 public:
  // `pages` maps a path ("/", "/frame.html") to an HTML body; other paths 404.
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve();
  std::map<std::string, std::string> pages_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace orv::test
