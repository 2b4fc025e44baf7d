#include "backend/account/installation_id.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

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

// The files kept aside beside the identifier, by name, with their bytes.
std::map<std::string, std::string> kept_aside(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("installation_id.corrupt-")) out[name] = test::read_file_or_empty(e.path());
  }
  return out;
}

// A file that holds no identifier (an empty one is what a crash between its
// exclusive create and its write leaves) is kept aside as it was and a new
// identifier is made in its place: sign-in is not blocked for good.
TEST(InstallationIdTest, ADamagedFileIsKeptAsideAndANewIdentifierMade) {
  const std::string damaged[] = {"", "\n", "ABCDEF", "0123456789abcdef0123456789abcde",
                                 std::string(33, 'a'), "0123456789ABCDEF0123456789abcdef", std::string(100000, 'x')};
  for (const auto& bad : damaged) {
    SCOPED_TRACE(bad.substr(0, 40));
    test::TempDir dir;
    std::ofstream(dir.path() / "installation_id") << bad;
    auto made = installation_id(dir.path());
    ASSERT_TRUE(made) << made.error().code;
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::read_file_or_empty(dir.path() / "installation_id"), *made);
    auto kept = kept_aside(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.begin()->second == bad);
    EXPECT_EQ(installation_id(dir.path()).value(), *made);
    EXPECT_EQ(kept_aside(dir.path()).size(), 1u);
  }
}

// What is not a file of ours (a folder, a pipe, a link) is neither moved nor
// replaced: no identifier can be had, and the name stays as it was.
TEST(InstallationIdTest, UnavailableWhenNeitherReadableNorMade) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(installation_id(dir.path() / "file").error().code, "installation_id_unavailable");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const auto& p) {
         std::ofstream(dir.path() / "elsewhere") << "0123456789abcdef0123456789abcdef";
         std::filesystem::create_symlink(dir.path() / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const auto name = data.path() / "installation_id";
    c.plant(name);
    const auto kind = std::filesystem::symlink_status(name).type();
    EXPECT_EQ(installation_id(data.path()).error().code, "installation_id_unavailable");
    EXPECT_EQ(std::filesystem::symlink_status(name).type(), kind);
    EXPECT_TRUE(kept_aside(data.path()).empty());
  }
}

}  // namespace
}  // namespace orv::account
