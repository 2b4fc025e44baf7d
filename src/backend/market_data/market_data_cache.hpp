// The runtime data folder <root>/runtime/<cache folder>/<file> that the
// sidecar and the package updater fill, its gzip JSON files, and the small
// text helpers that every market reader shares: the query-component encoder,
// the JSON scalar-to-text conversion, the six-digit code and the date key and
// date text of dated rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/market_data/file_generation_cache.hpp"
#include "platform/ascii_text.hpp"
#include "platform/error.hpp"

namespace cme {
class JsonDocument;
class JsonRef;
}  // namespace cme

namespace orv::market {

// <root>/runtime/<cache_folder>/<file_name> when that names an existing regular
// file, else nothing. Refuses (nothing) an empty or absolute name, a ".."
// component, an empty component ("a//b", a trailing "/"), a NUL byte, and a
// file whose real location lies outside the real cache folder (a symbolic link
// leading out of it).
std::optional<std::filesystem::path> runtime_cache_file(const std::filesystem::path& root,
                                                        std::string_view cache_folder,
                                                        std::string_view file_name);

// The path of an existing regular cache file, or nothing. For
// "market-fundamentals.json.gz" a file named by ORV_MARKET_FUNDAMENTALS_PATH
// wins when read_gz_file would open it (a folder, a missing path, a link or a
// file others may write there is ignored); otherwise
// <root>/runtime/market_data_cache/<file_name>.
std::optional<std::filesystem::path> market_data_cache_path(const std::filesystem::path& root,
                                                            std::string_view file_name);
// The same, also giving the found file's identity (one stat per candidate).
std::optional<std::filesystem::path> market_data_cache_path(const std::filesystem::path& root,
                                                            std::string_view file_name, FileIdentity& identity);

// The whole gunzipped content of `path`, read 32 KiB at a time; every member of
// a multi-member file is read, as `gzip -dc` does. Messages:
// "open {path} failed: {error}", "decode {path} failed: {error}".
Result<std::string> read_gz_file(const std::filesystem::path& path);

// Gunzips `bytes` (every member) into text of at most `max_out` bytes; the
// error is zlib's text, or "more than the size limit" as soon as it grows past.
Result<std::string> gunzip_bytes(std::string_view bytes, std::uint64_t max_out);

// read_gz_file, then one JSON value ("parse {path} failed: {error}").
Result<nlohmann::json> read_gz_json_file(const std::filesystem::path& path);

// read_gz_file, then one document of the engine's strict reader (members kept
// in order, repeats included); "parse {path} failed: {error}" as above.
Result<std::shared_ptr<const cme::JsonDocument>> read_gz_json_document(const std::filesystem::path& path);

// Parses `text` with the strict reader; the error is the reader's text.
Result<std::shared_ptr<const cme::JsonDocument>> parse_json_document(std::string_view text);

// A string as its text, a number in display form, a boolean as "true"/"false",
// anything else (or nothing) the empty text; NULs removed, white space trimmed.
std::string json_scalar_text(const nlohmann::json* value);
// The same over a value of the strict reader (integers in decimal, fractions
// in the shortest form that reads back, as the generic writer gives them).
std::string json_ref_text(const std::optional<cme::JsonRef>& value);

// The decimal digits of `text` in order: all of them when six or fewer, else the last six.
std::string six_digit_code(std::string_view text);

// The date key of a row: its `trade_date` when the member is present (even
// null), else its `rank_time`, through json_scalar_text, digits only, at most
// the first eight. Empty for a row that is not an object.
std::string row_date_key(const nlohmann::json& row);
std::string row_date_key(cme::JsonRef row);

// YYYY-MM-DD of the first eight digits of `text` when it has eight or more;
// otherwise `text` trimmed of surrounding white space.
std::string dashed_date_text(std::string_view text);

// The last member named `key` of an object of the strict reader (a repeated
// member keeps its later value, as the generic reader does); none otherwise.
std::optional<cme::JsonRef> last_member(cme::JsonRef object, std::string_view key);

}  // namespace orv::market
