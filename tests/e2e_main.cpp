// Entry of the cross-module test program. Its tests start the desktop and the
// headless service in process, whose backend threads are detached and keep
// serving (as in the application): the program ends the way the application
// does, without running static destructors under those threads. The leak
// check that would run at exit runs first, by hand. Those threads may still
// write into a finished test's folders, so the folders are removed last.
#include <gtest/gtest.h>

#include "support/test_paths.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  orv::test::defer_temp_dir_removal();
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();  // ends the process with the checker's status on a leak
#endif
  orv::test::remove_deferred_temp_dirs();
  std::_Exit(code);
}
