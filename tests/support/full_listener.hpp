// A loopback listener that never accepts, its listen queue filled: a peer
// that a connect reaches but never gets through to, like a sidecar that is
// stopped or too busy to accept.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/unique_fd.hpp"

namespace orv::test {

class FullListener {
 public:
  // Listens on 127.0.0.1 (a free port) with a queue of one and fills it with
  // connections of its own. full() says whether a further connect now waits.
  FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool full() const { return full_; }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> queued_;
  std::uint16_t port_ = 0;
  bool full_ = false;
};

}  // namespace orv::test
