#include "backend/account/installation_id.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>

#include "backend/core/state_file_writer.hpp"
#include "platform/private_files.hpp"

namespace orv::account {
namespace {

// Far more than an identifier and its line feed; a larger file is damaged.
constexpr std::uint64_t kInstallationIdReadCap = 4096;

bool is_installation_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string random_installation_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<std::string> read_installation_id(const std::filesystem::path& file) {
  auto text = read_data_file(file, kInstallationIdReadCap);
  if (!text) return std::unexpected(text.error());
  std::string_view v = *text;
  while (v.ends_with('\n')) v.remove_suffix(1);
  if (!is_installation_id(v)) return fail("installation_id_invalid", "the file holds no installation identifier");
  return std::string(v);
}

// The refusal, with the code of its cause as the message.
std::unexpected<Error> unavailable(std::string_view cause) {
  return std::unexpected(Error{"installation_id_unavailable", std::string(cause)});
}

}  // namespace

Result<std::string> installation_id(const std::filesystem::path& data_dir, InstallationIdRepair* repair) {
  // Two sign-ins at once must not both take a damaged file for theirs to
  // replace: the second would move the first one's new identifier aside.
  static std::mutex serial;
  std::lock_guard lock(serial);
  const std::filesystem::path file = data_dir / "installation_id";
  auto existing = read_installation_id(file);
  if (existing) return existing;
  const std::string& why = existing.error().code;
  if (why == "installation_id_invalid" || why == "file_too_large") {
    // Ours, but no identifier: kept as it was, then made again.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::filesystem::path kept_as;
    if (keep_damaged_file_aside(file, now_ms, &kept_as)) return unavailable("keep_aside_failed");
    if (repair) *repair = InstallationIdRepair{why, kept_as.filename().string()};
  } else if (why != "not_found") {
    return unavailable(existing.error().code);
  }
  const std::string id = random_installation_id();
  if (id.empty()) return unavailable("random_bytes_unavailable");
  if (auto dirs = create_private_dirs(data_dir); !dirs) return unavailable(dirs.error().code);
  if (auto written = write_new_private_file(file, id, true); !written) {
    // Another process of this installation may have made it meanwhile.
    if (auto made = read_installation_id(file)) return made;
    return unavailable(written.error().code);
  }
  return id;
}

}  // namespace orv::account
