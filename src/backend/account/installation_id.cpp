#include "backend/account/installation_id.hpp"

#include <openssl/rand.h>

#include "backend/account/account_session.hpp"
#include "platform/private_files.hpp"

namespace orv::account {
namespace {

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
  auto text = read_data_file(file);
  if (!text) return std::unexpected(text.error());
  std::string_view v = *text;
  while (v.ends_with('\n')) v.remove_suffix(1);
  if (!is_installation_id(v)) return fail("installation_id_invalid");
  return std::string(v);
}

}  // namespace

Result<std::string> installation_id(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / "installation_id";
  if (auto existing = read_installation_id(file)) return existing;
  else if (existing.error().code != "not_found") return account_fail("installation_id_unavailable");
  const std::string id = random_installation_id();
  if (id.empty() || !create_private_dirs(data_dir)) return account_fail("installation_id_unavailable");
  if (write_new_private_file(file, id, true)) return id;
  // Another sign-in may have made it meanwhile.
  if (auto made = read_installation_id(file)) return made;
  return account_fail("installation_id_unavailable");
}

}  // namespace orv::account
