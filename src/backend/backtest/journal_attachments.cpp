/*
 * Turns an uploaded base64 data URL into an image file below the journal folder and hands the
 * bytes back by name. An upload is checked completely, for type, encoding and decoded size, before
 * the disk is touched, so a refused one leaves nothing behind. The type picks the extension of the
 * new name. Reading has no stored type to consult and derives the content type from that extension
 * again, so the two mappings must agree.
 */
#include "backend/backtest/journal_attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "base64.hpp"

namespace orv::backtest {

namespace {

// The temporary files of an attachment write: attachment.<pid>.<ns>.<n>.tmp.
constexpr std::string_view kAttachmentTempLabel = "attachment";

// Both JPEG spellings map to "jpg". A type added here also needs a branch in
// attachment_content_type, or its files come back as application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAttachmentTypes = {{
    {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"}, {"image/webp", "webp"}, {"image/gif", "gif"}}};

// The text travels in `name` and `url` stays empty, so callers must look at `kind` before using
// `name` as a file name.
AttachmentSaved attachment_refused(std::string_view text) {
  return {AttachmentSaved::Kind::Refused, std::string(text), {}};
}
AttachmentSaved attachment_failed(std::string text) { return {AttachmentSaved::Kind::Failed, std::move(text), {}}; }

std::string attachment_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string attachment_file_name(const AppState& state, std::string_view ext) {
  uint64_t secs = journal_now_secs(state);
  uint64_t ns = journal_now_ns(state);
  return std::to_string(secs) + "_" + low40_hex(ns) + "." + std::string(ext);
}

// Only the part after the last dot counts: "a.b.PNG" gives image/png, while ".png" has no
// extension and gives the fallback.
std::string_view attachment_content_type(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string ext = attachment_ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

AttachmentSaved save_attachment(const AppState& state, const Json& body) {
  const std::string* given = journal_string_member(body, "data_url");
  std::string_view url = given != nullptr ? std::string_view(*given) : std::string_view();
  constexpr std::string_view kMarker = ";base64,";
  // For "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5
  // and the data starts at 22. A body without a string `data_url` leaves an empty view and is
  // refused here.
  auto at = url.find(kMarker);
  if (at == std::string_view::npos || at < 5 || !url.starts_with("data:")) return attachment_refused(kAttachmentWrongType);
  std::string_view media = url.substr(5, at - 5);
  std::string_view ext;
  // The comparison is exact: other letter case or extra parameters before the marker leave `ext`
  // empty.
  for (const auto& [type, e] : kAttachmentTypes)
    if (media == type) ext = e;
  if (ext.empty()) return attachment_refused(kAttachmentWrongType);
  std::string_view data = url.substr(at + kMarker.size());
  auto bytes = cme::decode_base64_standard(data);
  if (!bytes) return attachment_refused(kAttachmentBadData);
  // The limit applies to decoded bytes, not to the longer base64 text; exactly 8388608 bytes still
  // pass.
  if (bytes->size() > kAttachmentLimit) return attachment_refused(kAttachmentTooLarge);
  auto folder = backtest_dir(state) / "attachments";
  if (auto e = create_state_folders(folder)) return attachment_failed(*e);
  std::string name = attachment_file_name(state, ext);
  auto path = folder / name;
  // Written in full under a temporary name, then linked under its own: a
  // write the disk cuts short leaves no torn attachment behind, and an
  // attachment of the same name is never replaced.
  remove_stale_state_temporaries(folder, kAttachmentTempLabel);
  const std::string_view whole(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto created = durable_create_through_temp(sibling_temp_path(folder, kAttachmentTempLabel, wall_unix_ns()),
                                                 path, whole);
      !created) {
    return attachment_failed(created.error().message);
  }
  return {AttachmentSaved::Kind::Stored, name, "/backtest/attachments/" + name};
}

JournalResult<std::optional<AttachmentRead>> read_attachment(const AppState& state, std::string_view name) {
  // Only the last component names a file (a trailing slash does not count).
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Folders in the name are dropped: "x/y/a.png" reads attachments/a.png.
  std::filesystem::path requested{std::string(name)};
  std::string component = requested.filename().string();
  if (component.empty() || component == "." || component == "..")
    return std::optional<AttachmentRead>();
  auto path = backtest_dir(state) / "attachments" / component;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<AttachmentRead>();
  int err = 0;
  auto bytes = user_data::read_whole_file(path, &err);
  if (!bytes) return std::unexpected(io_error_text(err));
  return std::optional<AttachmentRead>(AttachmentRead{std::move(*bytes), std::string(attachment_content_type(path))});
}

}  // namespace orv::backtest
