#include "support/test_paths.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orv::test {

std::filesystem::path source_dir() {
  if (const char* v = std::getenv("ORV_SOURCE_DIR"); v && *v) return v;
  return ORV_TEST_SOURCE_DIR;
}

std::filesystem::path binary_dir() {
  if (const char* v = std::getenv("ORV_BINARY_DIR"); v && *v) return v;
  return std::filesystem::current_path();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t open_descriptor_count(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(folder, ec).string() + "/";
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.starts_with(prefix)) ++n;
  }
  return n;
}

}  // namespace orv::test
