// Image attachments of the journal: base64 data URLs stored as files in
// <journal>/attachments and served back by name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backtest/journal_store.hpp"

namespace orv::backtest {

inline constexpr std::size_t kAttachmentLimit = 8u * 1024 * 1024;
inline constexpr std::string_view kAttachmentWrongType = "只支持 png/jpeg/webp/gif 图片";
inline constexpr std::string_view kAttachmentBadData = "图片数据无效";
inline constexpr std::string_view kAttachmentTooLarge = "图片不能超过 8MB";

// The outcome of an upload: stored (name and URL), refused (400 text) or
// failed (500 text).
struct AttachmentSaved {
  enum class Kind { Stored, Refused, Failed };
  Kind kind = Kind::Stored;
  std::string name;  // Stored: the file name; otherwise the text
  std::string url;
};

// Checks the body's `data_url` ("data:<png|jpeg|jpg|webp|gif type>;base64,"
// and canonical base64 of at most 8 MiB) and writes the bytes to a new file.
AttachmentSaved save_attachment(const AppState& state, const Json& body);

// "<secs>_<ten hex digits>.<ext>" from the journal clock.
std::string attachment_file_name(const AppState& state, std::string_view ext);

// The content type for a file name's extension (ASCII case ignored).
std::string_view attachment_content_type(const std::filesystem::path& path);

// The bytes of attachments/<last component of name> with their content type;
// none when that is no regular file; the I/O text when the read fails.
struct AttachmentRead {
  std::string bytes;
  std::string content_type;
};
JournalResult<std::optional<AttachmentRead>> read_attachment(const AppState& state, std::string_view name);

}  // namespace orv::backtest
