// In-memory POSIX ustar archives of the diagnostics and feedback packages.
//
// Each member is one regular file: a 512-byte header (mode 0644, owner 0/0,
// the time of appending, no owner names, a name cut to its first 100 bytes and
// never split into the prefix field), the data, zero padding to 512 bytes.
// The archive ends with two zero blocks and is not padded to a record size.
// These bytes leave the process, so the layout is a contract.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::diagnostics {

inline constexpr size_t kTarBlock = 512;

// Appends one member with the current UTC time as its mtime. Cannot fail
// short of memory exhaustion.
void tar_append_file(std::string& archive, std::string_view name, std::string_view data);
// The same with a given mtime in Unix seconds (negative values become 0).
void tar_append_file_at(std::string& archive, std::string_view name, std::string_view data, int64_t mtime);

// Writing a member's data straight into the archive: tar_begin_file reserves
// the header block and returns its offset; the caller appends the data; then
// tar_end_file writes the header (the current UTC time as mtime) and the padding.
size_t tar_begin_file(std::string& archive);
void tar_end_file(std::string& archive, size_t header, std::string_view name);

// Appends the two closing zero blocks (1024 bytes). Call once, last.
void finish_diagnostics_archive(std::string& archive);

// Bytes a member of `size` data bytes takes: header plus padded data.
inline size_t tar_member_bytes(size_t size) { return kTarBlock + (size + kTarBlock - 1) / kTarBlock * kTarBlock; }

}  // namespace orv::diagnostics
