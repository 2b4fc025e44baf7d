// The block (sector) catalogue of one source and kind, built on demand from the
// cache files: `tdx` (runtime/tdx_block_cache/<kind>.json), `sw` (the Shenwan
// sector-metadata.json.gz of the market data cache), `ths`
// (runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.gz) and `custom` (the
// user's watch pools, each pool one block); and the lookup of one block by id.
// Each file is decoded once per file generation, and each catalogue of a file
// is built once per generation of that file (custom: on every call).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// One block. Members marked optional are absent for the sources that do not
// carry them (see block_entry_json).
struct BlockEntry {
  std::string block_id;
  std::optional<std::string> block_name;  // not for custom
  std::optional<std::string> chart_symbol;  // "" for tdx, sw, ths
  std::string kind, kind_name;
  std::optional<std::int64_t> level;  // sw
  std::optional<std::uint64_t> member_count;  // not for custom
  std::vector<std::string> members;
  std::string name;
  std::optional<std::string> parent_code;  // sw
  std::optional<std::string> provider, provider_name;  // ths
  std::optional<std::string> sector_code;  // sw, ths
  std::string source, source_file, source_name;
  std::optional<std::string> type_code, type_name;  // ths
  bool operator==(const BlockEntry&) const = default;
};

struct BlockCatalog {
  std::string source, source_name, kind, kind_name, updated_at, data_version, error;
  std::vector<BlockEntry> data;
};

// The shown name of a THS type code (ASCII upper-cased first): "行业", "概念",
// "指数", "地域", "风格", "宽基", "特色", "全部" for ALL; "其他" otherwise.
std::string ths_kind_name(std::string_view code);

// Whether `a` sorts before `b`: by "<kind>:<name>" in byte order.
bool block_entry_before(const BlockEntry& a, const BlockEntry& b);

// The catalogue of `source` (normalised here) and `kind` (trimmed; upper-cased
// for ths, lower-cased otherwise; empty: the source's default). Failures:
// "sector metadata cache missing", "ths sector taxonomy cache missing",
// "tdx block cache missing: {kind}", "read {path} failed: {e}",
// "parse {path} failed: {e}" and the gzip read texts. Custom never fails.
Result<BlockCatalog> build_block_catalog(const AppState& state, std::string_view source, std::string_view kind);
// The same catalogue shared: for tdx, sw and ths the one built from the
// file's current generation (the same pointer while the file is unchanged).
Result<std::shared_ptr<const BlockCatalog>> load_block_catalog(const AppState& state, std::string_view source,
                                                               std::string_view kind);

// The catalogue of one TDX block file. A kind becomes a file name only when it
// is 1 to 64 characters of a-z, 0-9, "_" and "-"; any other kind is missing.
Result<BlockCatalog> read_tdx_block_cache(const AppState& state, std::string_view kind);

// The first entry whose block_id equals `id` among the catalogues of `kind`
// and, for sw and ths, "all" after it. `source` is already normalised.
std::optional<BlockEntry> find_block_entry(const AppState& state, std::string_view source, std::string_view kind,
                                           std::string_view id);

// The block `id` of `source`, trying the kind the id names first, then the
// source's kinds (tdx: the "tdx-<kind>-" kind, then gn, zs, fg, default).
// The id is compared exactly as passed; only its prefix tests trim it.
std::optional<BlockEntry> resolve_block(const AppState& state, std::string_view source, std::string_view id);

// The JSON texts of an entry and of a catalogue (members in byte order).
void append_block_entry_json(std::string& out, const BlockEntry& entry);
std::string block_catalog_json(const BlockCatalog& catalog);

}  // namespace orv::market
