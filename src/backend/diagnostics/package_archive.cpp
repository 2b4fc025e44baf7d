/*
 * Writes tar members into a string, either whole from given data or in place around data the
 * caller appends. Both ways share tar_write_header and the same padding rule, so they give the
 * same bytes for the same name, data and time. Each member starts and ends on a 512-byte boundary,
 * and finish_diagnostics_archive must come after the last one.
 */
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
  // Fills from the last digit backwards, so 0644 in 7 digits becomes "0000644"; higher digits that
  // do not fit are dropped.
  for (size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

// The header block of a member of `size` data bytes.
void tar_write_header(char* h, std::string_view name, uint64_t size, int64_t mtime) {
  std::memset(h, 0, kTarBlock);
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  tar_write_octal(h + 100, 7, 0644);
  tar_write_octal(h + 108, 7, 0);
  tar_write_octal(h + 116, 7, 0);
  tar_write_octal(h + 124, 11, size);
  tar_write_octal(h + 136, 11, mtime > 0 ? static_cast<uint64_t>(mtime) : 0);
  // The checksum is taken with its own field read as eight blanks, so these must be set before
  // summing and every other field must be final by then.
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  tar_write_octal(h + 148, 6, sum);
  h[154] = '\0';
  h[155] = ' ';
}

int64_t tar_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void tar_append_file_at(std::string& archive, std::string_view name, std::string_view data, int64_t mtime) {
  std::array<char, kTarBlock> h;
  tar_write_header(h.data(), name, data.size(), mtime);
  archive.reserve(archive.size() + tar_member_bytes(data.size()));
  archive.append(h.data(), h.size());
  archive.append(data);
  // The outer modulo keeps a full block from gaining another: 513 bytes get 511 zeros, 512 get
  // none.
  archive.append((kTarBlock - data.size() % kTarBlock) % kTarBlock, '\0');
}

void tar_append_file(std::string& archive, std::string_view name, std::string_view data) {
  tar_append_file_at(archive, name, data, tar_now());
}

size_t tar_begin_file(std::string& archive) {
  const size_t header = archive.size();
  archive.append(kTarBlock, '\0');
  return header;
}

// `header` is an offset because appending data may move the string's buffer. All bytes after the
// header block are taken as this member's data, so no other member may be started in between.
void tar_end_file(std::string& archive, size_t header, std::string_view name) {
  const size_t size = archive.size() - header - kTarBlock;
  tar_write_header(archive.data() + header, name, size, tar_now());
  archive.append((kTarBlock - size % kTarBlock) % kTarBlock, '\0');
}

void finish_diagnostics_archive(std::string& archive) { archive.append(2 * kTarBlock, '\0'); }

}  // namespace orv::diagnostics
