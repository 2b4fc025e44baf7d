// A private X server for tests that open windows: uses $DISPLAY when set,
// otherwise starts `Xvfb` on a free display number (chosen by Xvfb itself)
// and stops it when the object goes. Also sets what WebKitGTK needs to run
// in a test container (no accessibility bus; no sandbox when run as root).
#pragma once

#include <string>
#include <sys/types.h>

namespace orv::test {

class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // Whether a display is available; when not, why() says what failed.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }

 private:
  bool ok_ = false;
  std::string why_;
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace orv::test
