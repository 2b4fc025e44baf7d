/*
 * Builds the reply for the limit lists by picking the rows of the latest date in each section and
 * copying their JSON text unchanged. The package supplies the sections; a section's rows come
 * inline or from its newest shard, which is decoded through the file generation cache. Rows are
 * references into parsed documents, so the package and the shard pointer in SectionRows have to
 * outlive the copying. A section without usable rows yields an empty list rather than a failure.
 */
#include "backend/market_data/limit_shards.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/private_files.hpp"

namespace orv::market {

namespace fs = std::filesystem;

Result<LimitShardFile> decode_limit_shard(const fs::path& path) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  LimitShardFile shard;
  // Size and digest are taken over the compressed bytes, the form that the declared `bytes` and
  // `sha256` are compared with.
  shard.size = bytes->size();
  shard.sha256 = digest_sha256_hex(*bytes);
  // More than the JSON reader takes could never be parsed.
  if (auto text = gunzip_bytes(*bytes, cme::kJsonMaxInput))
    if (auto doc = parse_json_document(*text)) shard.document = std::move(*doc);
  return shard;
}

namespace {

// Cuts the value out of the source text by its offsets, so number spelling and member order
// survive: 1.50 stays 1.50. The view is valid only while the document lives.
std::string_view raw_json_text(cme::JsonRef v) {
  std::string_view text = v.document().text();
  return text.substr(v.begin_offset(), v.end_offset() - v.begin_offset());
}

std::string member_json_or_null(cme::JsonRef root, std::string_view name) {
  auto v = last_member(root, name);
  return v ? std::string(raw_json_text(*v)) : std::string("null");
}

// The rows of one section and what they hold on to.
struct SectionRows {
  std::vector<cme::JsonRef> rows;
  std::shared_ptr<const LimitShardFile> shard;  // keeps a shard's document alive
  bool shard_check_failed = false;
};

void take_limit_rows(SectionRows& out, cme::JsonRef array) {
  for (cme::JsonRef row : array.elements()) out.rows.push_back(row);
}

// Adds the rows of the shard with the greatest date. Every early return comes before `out` is
// touched, so a missing, unreadable or unparsable shard leaves the section empty and raises no
// warning.
void read_newest_shard(SectionRows& out, const fs::path& root, cme::JsonRef section) {
  auto shards = last_member(section, "shards");
  if (!shards || !shards->is_array()) return;
  std::optional<cme::JsonRef> newest;
  std::string newest_date;
  for (cme::JsonRef shard : shards->elements()) {
    if (!shard.is_object()) continue;
    auto date = last_member(shard, "date");
    if (!date || !date->is_string() || trim_white_space(date->string_value()).empty()) continue;
    std::string_view d = date->string_value();
    // Dates compare as text, which follows time only while they share one fixed-width form:
    // "2024-01-05" sorts after "2023-12-29".
    if (!newest || d > newest_date) {  // the earlier of equal dates stays
      newest = shard;
      newest_date = std::string(d);
    }
  }
  if (!newest) return;
  auto file = last_member(*newest, "file");
  if (!file || !file->is_string()) return;
  std::string declared_sha;
  if (auto sha = last_member(*newest, "sha256"); sha && sha->is_string())
    declared_sha = std::string(trim_white_space(sha->string_value()));
  // Zero means no size was declared, and the size check is then skipped, just as an empty digest
  // skips the digest check.
  std::uint64_t declared_bytes = 0;
  if (auto bytes = last_member(*newest, "bytes"); bytes && bytes->type() == cme::JsonType::kUInt)
    declared_bytes = bytes->uint_value();

  auto path = runtime_cache_file(root, "tushare_feature_cache", file->string_value());
  if (!path) return;
  auto gen = load_file_generation<LimitShardFile>(*path, "limit_shard", decode_limit_shard);
  if (!gen || !(*gen)->value) return;
  // Shares ownership of the whole generation while pointing at the value inside it, so the
  // document survives even if the table drops its entry.
  std::shared_ptr<const LimitShardFile> shard(*gen, &*(*gen)->value);
  if (!shard->document) return;
  bool failed = (declared_bytes != 0 && declared_bytes != shard->size) ||
                (!declared_sha.empty() && declared_sha != shard->sha256);
  auto rows = last_member(shard->document->root(), "rows");
  if (!rows || !rows->is_array()) return;
  take_limit_rows(out, *rows);
  out.shard = shard;
  out.shard_check_failed = failed;
}

// Accepts a section that is itself an array of rows, or an object with `rows`. An inline `rows`
// array wins even when empty; shards are looked at only without one.
SectionRows limit_section_rows(const fs::path& root, std::optional<cme::JsonRef> section) {
  SectionRows out;
  if (!section) return out;
  if (section->is_array()) {
    take_limit_rows(out, *section);
  } else if (section->is_object()) {
    auto rows = last_member(*section, "rows");
    if (rows && rows->is_array()) take_limit_rows(out, *rows);
    else read_newest_shard(out, root, *section);
  }
  return out;
}

}  // namespace

Result<std::string> read_limit_shards(const fs::path& root, WallTime now) {
  auto package = feature_package_file(root, "limit", now);
  if (!package) return std::unexpected(std::move(package.error()));
  bool stale = package->stale;
  std::vector<std::string> warnings;
  std::vector<std::string> latest_days;
  const cme::JsonRef doc_root = package->document->root();

  std::string sections_json = "{}";
  auto sections = doc_root.is_object() ? last_member(doc_root, "sections") : std::nullopt;
  if (sections && sections->is_object()) {
    std::string parts[2];
    const std::string_view names[2] = {"ths", "dc"};
    for (int i = 0; i < 2; ++i) {
      SectionRows rows = limit_section_rows(root, last_member(*sections, names[i]));
      if (rows.shard_check_failed) {
        warnings.push_back(std::string(names[i]) + ":shard_sha_mismatch_fallback");
        stale = true;
      }
      std::vector<std::string> keys;
      keys.reserve(rows.rows.size());
      std::string latest;
      for (cme::JsonRef row : rows.rows) {
        // Keys are kept by row index so that the second pass need not work them out again.
        keys.push_back(row_date_key(row));
        // Keys hold digits only and compare as text. A row without a date has the empty key, which
        // never beats a dated one.
        latest = std::max(latest, keys.back());
      }
      if (!latest.empty()) latest_days.push_back(latest);
      std::string data;
      std::size_t kept = 0;
      for (std::size_t r = 0; r < rows.rows.size(); ++r) {
        // With keys 20240105, 20240104 and 20240105 the first and third rows stay and the total is
        // 2. If no row has a date, `latest` is empty and all rows are kept.
        if (keys[r] != latest) continue;
        if (kept++) data += ',';
        data += raw_json_text(rows.rows[r]);
      }
      std::string& part = parts[i];
      part = "{\"data\":[" + data + "],\"total\":" + std::to_string(kept) + ",\"trade_date\":";
      cme::append_json_string(part, dashed_date_text(latest));
      part += '}';
    }
    // Members in byte order: dc before ths.
    sections_json = "{\"dc\":" + parts[1] + ",\"ths\":" + parts[0] + "}";
  }

  // The package's own date wins whenever the member is present; even a null there gives the
  // non-empty text "null" and stops the search below.
  std::string as_of = doc_root.is_object() && last_member(doc_root, "as_of_date")
                          ? member_json_or_null(doc_root, "as_of_date")
                          : std::string();
  if (as_of.empty()) {
    if (latest_days.empty()) {
      as_of = "null";
    } else {
      // Keys are plain digits, so text order is date order: 20240104 and 20240105 give
      // "2024-01-05".
      std::sort(latest_days.begin(), latest_days.end());
      cme::append_json_string(as_of, dashed_date_text(latest_days.back()));
    }
  }
  std::string error;
  // Warnings follow the order of `names`, so with both shards failing the `ths` text comes first,
  // then ";" and the `dc` text.
  for (std::size_t i = 0; i < warnings.size(); ++i) error += (i ? ";" : "") + warnings[i];

  std::string out = "{\"as_of_date\":" + as_of;
  out += ",\"data_version\":" + (doc_root.is_object() ? member_json_or_null(doc_root, "data_version") : "null");
  out += ",\"error\":";
  cme::append_json_string(out, error);
  out += ",\"kind\":\"limit\",\"s\":\"ok\",\"sections\":" + sections_json;
  out += ",\"source\":\"client_cache\",\"stale\":";
  out += stale ? "true" : "false";
  out += ",\"updated_at\":" + (doc_root.is_object() ? member_json_or_null(doc_root, "updated_at") : "null");
  out += '}';
  return out;
}

}  // namespace orv::market
