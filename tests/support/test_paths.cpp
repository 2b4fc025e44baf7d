#include "support/test_paths.hpp"

#include <fstream>

#include <atomic>
#include <cstdlib>
#include <mutex>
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
  // Run by hand from elsewhere (the checkout, say), the tree it was built in:
  // what a test keeps there (an npm cache, a screenshot) never lands in the
  // folder it was started from.
  return ORV_TEST_BINARY_DIR;
}

std::string read_file_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::string chunk(1 << 16, '\0');
  // Read to the end rather than to the size the file claims: /proc files and
  // pipes have none.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    out.append(chunk.data(), static_cast<size_t>(in.gcount()));
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

namespace {

std::atomic<bool> g_deferring{false};
std::atomic<void (*)()> g_removal_wait{nullptr};

struct Deferred {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

// Never destroyed: the program ends without running destructors.
Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

}  // namespace

TempDir::~TempDir() {
  if (g_deferring.load()) {
    std::lock_guard lock(deferred().mutex);
    deferred().paths.push_back(path_);
    return;
  }
  if (auto* wait = g_removal_wait.load()) wait();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void defer_temp_dir_removal() { g_deferring.store(true); }

void set_temp_dir_removal_wait(void (*wait)()) { g_removal_wait.store(wait); }

void remove_deferred_temp_dirs() {
  std::lock_guard lock(deferred().mutex);
  for (const auto& p : deferred().paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  deferred().paths.clear();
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
