/*
 * Finds files in the runtime cache folders, inflates them under a size cap and parses the text
 * with one of two JSON readers. File and in-memory input both go through GzipReader, which carries
 * the zlib state from chunk to chunk and reports a cut-off end. The JSON file readers build on
 * read_gz_file. The remaining functions turn JSON scalars into trimmed text and from that into
 * codes and dates, with paired versions for the two readers.
 */
#include "backend/market_data/market_data_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "backend/history/history_payload_text.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "platform/environment.hpp"
#include "platform/json_text.hpp"
#include "platform/private_files.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

bool is_regular_cache_file(const fs::path& p) {
  std::error_code ec;
  // The error_code form makes a missing or unreachable path give false instead of throwing.
  return fs::is_regular_file(p, ec);
}

// True when `name` is a relative file name made of non-empty components none
// of which is "..", without NUL bytes.
bool plain_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only a whole component equal to ".." is refused, so a name such as "..a" passes. An empty
    // part arises from a doubled or trailing slash.
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// True when `inner` lies below `outer` (both canonical), component by component.
bool lies_inside(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // Comparing whole components keeps /a/bc from counting as inside /a/b, which a comparison of
    // text prefixes would allow.
    if (i == inner.end() || *o != *i) return false;
  }
  // Equal paths do not count as inside; `inner` needs at least one more component.
  return i != inner.end();
}

// What read_gz_file demands of a file: no link, owned and private, the bulk cap.
const FileReadRules kGzFileReadRules{kBulkFileReadCap, false, true};

// The error of an output past its limit.
constexpr std::string_view kInflateTooLarge = "more than the size limit";

// Inflates `chunk` into `out` (at most `max_out` bytes), continuing the member in `zs`; a finished member
// is followed by a fresh one while bytes remain. Returns the error text, or "".
std::string inflate_chunk(z_stream& zs, const unsigned char* data, std::size_t size, std::string& out,
                          bool& in_member, std::uint64_t max_out) {
  // Output is taken in slices of this size and the limit is checked after each one, so `out`
  // overshoots `max_out` by at most 32 KiB before the call fails.
  unsigned char buffer[32 * 1024];
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<uInt>(size);
  while (zs.avail_in > 0) {
    if (!in_member) {
      // A finished stream must be reset before it can take another member. The reset leaves
      // next_in and avail_in alone, so the bytes after one member become the start of the next.
      if (inflateReset(&zs) != Z_OK) return "zlib reset failed";
      in_member = true;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
    if (out.size() > max_out) return std::string(kInflateTooLarge);
    if (rc == Z_STREAM_END) {
      in_member = false;
      continue;
    }
    // zlib could make no progress, which is not a data error; the member stays open for the next
    // chunk.
    if (rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) return zs.msg ? zs.msg : "invalid gzip data";
  }
  // Output may still be pending when the input is used up.
  while (in_member) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buffer - zs.avail_out;
    out.append(reinterpret_cast<const char*>(buffer), produced);
    if (out.size() > max_out) return std::string(kInflateTooLarge);
    if (rc == Z_STREAM_END) {
      in_member = false;
      break;
    }
    // Nothing came out, so no output is pending. `in_member` stays true, and the next chunk or
    // finish() settles whether the member is complete.
    if (produced == 0 || rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) return zs.msg ? zs.msg : "invalid gzip data";
  }
  return {};
}

// Holds the zlib state for one input: call feed() for each chunk in order, then finish() once. It
// must stay in place, since zlib's state refers back to its z_stream and a copy would lead to the
// same state being freed twice.
struct GzipReader {
  z_stream zs{};
  bool ok = false;
  bool in_member = false;
  bool any_member = false;
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; MAX_WBITS is the
  // largest window.
  GzipReader() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~GzipReader() {
    if (ok) inflateEnd(&zs);
  }
  std::string feed(const unsigned char* data, std::size_t size, std::string& out, std::uint64_t max_out) {
    if (size > 0) any_member = true;
    return inflate_chunk(zs, data, size, out, in_member, max_out);
  }
  // The error at the end of the input, or "".
  std::string finish() const {
    // An input of no bytes is an error too, not an empty text.
    if (!any_member || in_member) return "unexpected end of file";
    return {};
  }
};

void append_trimmed_without_nul(std::string& text) {
  // NULs go first so that white space next to one is trimmed as well: "a", space, NUL ends up as
  // "a".
  std::erase(text, '\0');
  text = std::string(trim_white_space(text));
}

std::string parse_error_text(const cme::Error& e) {
  // The reader's code stands in when it gives no detail, so the message is not left blank.
  if (e.detail.empty()) return e.code == "executor_input_too_large" ? "document larger than 64 MiB" : e.code;
  return e.detail;
}

}  // namespace

std::optional<fs::path> runtime_cache_file(const fs::path& root, std::string_view cache_folder,
                                           std::string_view file_name) {
  if (!plain_relative_name(file_name) || !plain_relative_name(cache_folder)) return std::nullopt;
  const fs::path folder = root / "runtime" / std::string(cache_folder);
  fs::path p = folder / std::string(file_name);
  if (!is_regular_cache_file(p)) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved before they are compared. A cache folder that is itself a link
  // therefore still works, while a file linked to somewhere outside it is refused. The caller gets
  // the path as built from `root`, not the resolved one.
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path real_file = fs::canonical(p, ec);
  if (ec || !lies_inside(real_folder, real_file)) return std::nullopt;
  return p;
}

std::optional<fs::path> market_data_cache_path(const fs::path& root, std::string_view file_name) {
  FileIdentity identity;
  return market_data_cache_path(root, file_name, identity);
}

std::optional<fs::path> market_data_cache_path(const fs::path& root, std::string_view file_name,
                                               FileIdentity& identity) {
  auto regular = [&](const fs::path& p) {
    auto id = stat_file_identity(p);
    if (!id || !id->regular) return false;
    // Written only for an accepted candidate, so the identity belongs to the path returned; when
    // nothing is found the caller's value is left unchanged.
    identity = *id;
    return true;
  };
  if (file_name == "market-fundamentals.json.gz") {
    // Only an override that read_gz_file will open is chosen; any other leaves
    // the file in the folder to be read.
    auto path = env::get("ORV_MARKET_FUNDAMENTALS_PATH");
    if (path && !path->empty() && open_checked_file(*path, kGzFileReadRules) && regular(*path)) {
      return fs::path(*path);
    }
  }
  auto p = root / "runtime" / "market_data_cache" / std::string(file_name);
  if (regular(p)) return p;
  return std::nullopt;
}

Result<std::string> read_gz_file(const fs::path& path) {
  auto opened = open_checked_file(path, kGzFileReadRules);
  if (!opened) {
    // A missing file keeps its own code so that callers can tell it from one that exists but was
    // refused or could not be opened.
    return fail(opened.error().code == "not_found" ? "not_found" : "open_failed",
                "open " + path.string() + " failed: " + opened.error().message);
  }
  // From here the descriptor has to be closed by hand. The loop therefore ends by `break` or by
  // its condition, never by a return, so that the close below it is reached.
  const int fd = opened->fd.release();
  GzipReader reader;
  std::string out;
  std::string error = reader.ok ? "" : "zlib init";
  std::vector<unsigned char> in(32 * 1024);
  while (error.empty()) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; `error` is still empty, so the loop
      // tries again.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      // End of file counts as success only if the last member was complete.
      error = reader.finish();
      break;
    }
    // What the file holds is capped like the file itself.
    error = reader.feed(in.data(), static_cast<std::size_t>(n), out, kBulkFileReadCap);
  }
  ::close(fd);
  if (!error.empty()) return fail("decode_failed", "decode " + path.string() + " failed: " + error);
  return out;
}

Result<std::string> gunzip_bytes(std::string_view bytes, std::uint64_t max_out) {
  GzipReader reader;
  if (!reader.ok) return fail("decode_failed", "zlib init");
  std::string out;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Feeds the input in slices: 70,000 bytes go in as 32,768, 32,768 and 4,464. Empty input skips
  // the loop and is reported by finish().
  for (std::size_t at = 0; at < bytes.size(); at += 32 * 1024) {
    std::size_t n = std::min<std::size_t>(32 * 1024, bytes.size() - at);
    if (std::string e = reader.feed(data + at, n, out, max_out); !e.empty()) return fail("decode_failed", e);
  }
  if (std::string e = reader.finish(); !e.empty()) return fail("decode_failed", e);
  return out;
}

Result<nlohmann::json> read_gz_json_file(const fs::path& path) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json value;
  if (auto parsed = parse_json_text(*bytes, value); !parsed.ok)
    return fail("parse_failed", "parse " + path.string() + " failed: " + parsed.error);
  return value;
}

Result<std::shared_ptr<const cme::JsonDocument>> parse_json_document(std::string_view text) {
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument);
  if (!doc) return fail("parse_failed", parse_error_text(doc.error()));
  return std::make_shared<const cme::JsonDocument>(std::move(*doc));
}

Result<std::shared_ptr<const cme::JsonDocument>> read_gz_json_document(const fs::path& path) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = parse_json_document(*bytes);
  if (!doc) return fail("parse_failed", "parse " + path.string() + " failed: " + doc.error().message);
  return doc;
}

std::string json_scalar_text(const nlohmann::json* value) {
  std::string text;
  if (value) {
    if (value->is_string()) text = value->get<std::string>();
    else if (value->is_boolean()) text = value->get<bool>() ? "true" : "false";
    else if (value->is_number()) text = value->dump();
  }
  append_trimmed_without_nul(text);
  return text;
}

std::string json_ref_text(const std::optional<cme::JsonRef>& value) {
  std::string text;
  if (value) {
    switch (value->type()) {
      case cme::JsonType::kString:
        text.assign(value->string_value());
        break;
      case cme::JsonType::kBool:
        text = value->bool_value() ? "true" : "false";
        break;
      case cme::JsonType::kUInt:
        text = std::to_string(value->uint_value());
        break;
      case cme::JsonType::kInt:
        text = std::to_string(value->int_value());
        break;
      case cme::JsonType::kFloat:
        history::append_json_double(text, value->float_value());
        break;
      default:
        break;
    }
  }
  // Bytes of 0x80 and above take the slow path, because they may belong to a white space character
  // outside ASCII. The casts matter where char is signed, as such bytes would otherwise compare as
  // negative.
  if (text.find('\0') == std::string::npos && !text.empty() && static_cast<unsigned char>(text.front()) > ' ' &&
      static_cast<unsigned char>(text.back()) > ' ' && static_cast<unsigned char>(text.front()) < 0x80 &&
      static_cast<unsigned char>(text.back()) < 0x80)
    return text;  // nothing to trim: the common case of codes and names
  append_trimmed_without_nul(text);
  return text;
}

std::string six_digit_code(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Drops from the front: "12345678" becomes "345678". Shorter codes are not padded, so "700"
  // stays "700".
  if (digits.size() > 6) digits.erase(0, digits.size() - 6);
  return digits;
}

namespace {
// Skips separators and stops at the eighth digit, so "2024-01-05 09:30" gives "20240105" and the
// time is never reached. Month and day need two digits each, or digits of the time would move up
// into the date.
std::string leading_eight_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() == 8) break;
  }
  return digits;
}
}  // namespace

std::string row_date_key(const nlohmann::json& row) {
  if (!row.is_object()) return {};
  auto it = row.find("trade_date");
  // Only an absent member leads to `rank_time`; a `trade_date` of null gives an empty key.
  if (it == row.end()) it = row.find("rank_time");
  if (it == row.end()) return {};
  return leading_eight_digits(json_scalar_text(&*it));
}

std::string row_date_key(cme::JsonRef row) {
  if (!row.is_object()) return {};
  auto value = last_member(row, "trade_date");
  if (!value) value = last_member(row, "rank_time");
  if (!value) return {};
  return leading_eight_digits(json_ref_text(value));
}

std::string dashed_date_text(std::string_view text) {
  std::string digits = leading_eight_digits(text);
  // Too few digits for a date: "2024" comes back as it is, and an empty text stays empty.
  if (digits.size() < 8) return std::string(trim_white_space(text));
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

std::optional<cme::JsonRef> last_member(cme::JsonRef object, std::string_view key) {
  std::optional<cme::JsonRef> found;
  if (!object.is_object()) return found;
  // Runs through all members without stopping at the first match, so {"a":1,"a":2} gives 2 for
  // "a". Each lookup costs a full pass over the object.
  for (auto m : object.members())
    if (m.key() == key) found = m.value;
  return found;
}

}  // namespace orv::market
