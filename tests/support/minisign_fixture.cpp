#include "support/minisign_fixture.hpp"

#include <atomic>

#include "platform/private_files.hpp"
#include "platform/process_launch.hpp"

namespace orv::test {

namespace fs = std::filesystem;

MinisignKey::MinisignKey(const fs::path& dir) : dir_(dir) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  auto r = proc::run_and_wait({{"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
                                (dir_ / "key.sec").string()},
                               {},
                               false},
                              std::chrono::seconds(60));
  ok_ = r && r->success;
}

std::string MinisignKey::public_key_file() const { return read_file(dir_ / "key.pub").value_or(""); }

std::string MinisignKey::sign_file(const std::string& bytes, bool legacy, const std::string& trusted_comment) const {
  static std::atomic<int> counter{0};
  const fs::path file = dir_ / ("signed-" + std::to_string(counter++));
  const fs::path sig = fs::path(file.string() + ".minisig");
  std::error_code ec;
  fs::remove(file, ec);
  if (!write_new_private_file(file, bytes, false)) return {};
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto r = proc::run_and_wait({argv, {}, false}, std::chrono::seconds(60));
  if (!r || !r->success) return {};
  return read_file(sig).value_or("");
}

}  // namespace orv::test
