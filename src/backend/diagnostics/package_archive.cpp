#include "backend/diagnostics/package_archive.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace orv::diagnostics {

namespace {

// `value` as `digits` zero-padded octal digits at `field` (the NUL after them
// is already in the zeroed block).
void tar_write_octal(char* field, size_t digits, uint64_t value) {
  for (size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

}  // namespace

void tar_append_file_at(std::string& archive, std::string_view name, std::string_view data, int64_t mtime) {
  std::array<char, kTarBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  tar_write_octal(h.data() + 100, 7, 0644);
  tar_write_octal(h.data() + 108, 7, 0);
  tar_write_octal(h.data() + 116, 7, 0);
  tar_write_octal(h.data() + 124, 11, data.size());
  tar_write_octal(h.data() + 136, 11, mtime > 0 ? static_cast<uint64_t>(mtime) : 0);
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  tar_write_octal(h.data() + 148, 6, sum);
  h[154] = '\0';
  h[155] = ' ';
  archive.reserve(archive.size() + tar_member_bytes(data.size()));
  archive.append(h.data(), h.size());
  archive.append(data);
  archive.append((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0');
}

void tar_append_file(std::string& archive, std::string_view name, std::string_view data) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  tar_append_file_at(archive, name, data, now);
}

void finish_diagnostics_archive(std::string& archive) { archive.append(2 * kTarBlock, '\0'); }

}  // namespace orv::diagnostics
