// The top-level windows of the X display, seen and closed the way a window
// manager sees and closes them: found by the process that owns them and their
// title, closed with the WM_DELETE_WINDOW request (the close button's).
#pragma once

#include <sys/types.h>

#include <string_view>

namespace orv::test {

class XWindows {
 public:
  // Opens the display named by $DISPLAY.
  XWindows();
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The top-level window of `pid` (_NET_WM_PID) whose _NET_WM_NAME is
  // `title` (UTF-8); 0 when there is none. A window that goes while it is
  // looked at is skipped: requests that fail never end the process.
  unsigned long find(pid_t pid, std::string_view title);
  // Asks the window's client to close it (WM_PROTOCOLS / WM_DELETE_WINDOW).
  void request_close(unsigned long window);

 private:
  void* display_;
};

}  // namespace orv::test
