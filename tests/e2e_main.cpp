// Entry of the cross-module test program. Its tests start the desktop and the
// headless service in process, whose backend threads are detached and keep
// serving (as in the application): the program ends the way the application
// does, without running static destructors under those threads. The leak
// check that would run at exit runs first, by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // ends the process with the checker's status on a leak
#endif
  std::_Exit(code);
}
