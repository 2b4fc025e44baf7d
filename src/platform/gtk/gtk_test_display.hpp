// The X display of a GTK test process: one Xvfb per process, started on first
// use, with the web views' persistent data and the toolkit's settings and
// runtime files in a private folder, not the home.
#pragma once

#include "platform/gtk/gtk_window_shell.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"

namespace orv::shell::testing {

inline test::XServer& gtk_test_x_server() {
  static test::TempDir data;
  static bool homes = [] {
    ::setenv("XDG_DATA_HOME", (data.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (data.path() / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (data.path() / "config").c_str(), 1);
    // The toolkit's settings store keeps its runtime files there (0700, as the
    // folder it names must be).
    ::setenv("XDG_RUNTIME_DIR", data.path().c_str(), 1);
    return true;
  }();
  (void)homes;
  static test::XServer server;
  return server;
}

}  // namespace orv::shell::testing

// Skips the test, with the reason, when no display can be had.
#define REQUIRE_DISPLAY()                                                                                  \
  do {                                                                                                     \
    if (!::orv::shell::testing::gtk_test_x_server().ok())                                                  \
      GTEST_SKIP() << "no X display: " << ::orv::shell::testing::gtk_test_x_server().why();                \
    if (!::orv::shell::GtkWindowShell::display_available()) GTEST_SKIP() << "GTK cannot open display"; \
  } while (0)
