#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace orv {
namespace {

// What a log says of a failed read: the kind in words, never a platform's
// number or a localised system text.
TEST(OsError, KindTextsOfFailures) {
  struct Case {
    int errno_value;
    const char* code;
    const char* kind;
  } cases[] = {
      {ENOENT, "not_found", "entity not found"},
      {EACCES, "permission_denied", "permission denied"},
      {EPERM, "permission_denied", "permission denied"},
      {ELOOP, "symlink_refused", "symlink refused"},
      {EIO, "io_error", "io error"},
  };
  for (const Case& c : cases) {
    const Error e = os_error(c.errno_value);
    EXPECT_EQ(e.code, c.code) << c.errno_value;
    EXPECT_NE(e.message.find("(os error " + std::to_string(c.errno_value) + ")"), std::string::npos) << e.message;
    EXPECT_EQ(io_error_kind_text(e), c.kind) << c.errno_value;
  }
  EXPECT_EQ(io_error_kind_text(Error{"file_too_large", "file over its size limit: /x"}), "file too large");
  EXPECT_EQ(io_error_kind_text(Error{}), "io error");
}

}  // namespace
}  // namespace orv
