#include "platform/window_shell_module.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_paths.hpp"

namespace orv::shell {
namespace {

// A file that is no loadable module, or a library without the three entry
// points, is refused with the loader's or the module's own reason and the
// file's name, never handed out with a missing entry point.
TEST(WindowShellModule, RefusesFilesThatAreNoShellModuleNamingWhy) {
  test::TempDir dir;
  const std::filesystem::path text_file = dir.path() / "not-a-module.so";
  std::ofstream(text_file) << "not an ELF object\n";
  struct Case {
    std::filesystem::path file;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "missing.so", "cannot be loaded"},
      {text_file, "cannot be loaded"},
      // A shared library every system has, which carries no entry point.
      {"libz.so.1", "lacks its entry points"},
  };
  for (const Case& c : cases) {
    auto loaded = load_window_shell_module(c.file);
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error().code, "shell_module_unavailable") << c.file;
    EXPECT_NE(loaded.error().message.find(c.reason), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.file.string()), std::string::npos) << loaded.error().message;
  }
}

}  // namespace
}  // namespace orv::shell
