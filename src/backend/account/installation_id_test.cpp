#include "backend/account/installation_id.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_paths.hpp"

namespace orv::account {
namespace {

TEST(InstallationIdTest, MadeOnceAsAPrivateFileThenRead) {
  test::TempDir dir;
  const auto data = dir.path() / "Orvanta";
  auto first = installation_id(data);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data / "installation_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(installation_id(data).value(), *first);
  EXPECT_NE(installation_id(dir.path() / "other").value(), *first);
}

TEST(InstallationIdTest, UnavailableWhenNeitherReadableNorMade) {
  test::TempDir dir;
  std::ofstream(dir.path() / "installation_id") << "ABCDEF";
  EXPECT_EQ(installation_id(dir.path()).error().code, "installation_id_unavailable");
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(installation_id(dir.path() / "file").error().code, "installation_id_unavailable");
}

}  // namespace
}  // namespace orv::account
