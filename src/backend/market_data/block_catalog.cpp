/*
 * Builds the block catalogues of four sources, three from cache files and one from the user's
 * watch pools, and finds single blocks in them. load_block_catalog settles source and kind,
 * cached_block_file supplies the decoded rows of the file, and built_catalog turns them into
 * entries and keeps the result while the same decoded file is in use. The custom source goes round
 * both caches and loads the watch pool store on each call. find_block_entry and resolve_block
 * search these catalogues by id, and block_catalog_json writes one as text. Kept catalogues are
 * shared between callers, so they are handed out as const and their table is guarded by a mutex.
 */
#include "backend/market_data/block_catalog.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/file_generation_cache.hpp"
#include "backend/market_data/json_members.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/private_files.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// Serves both as the name looked up in the cache and as the `source_file` reported with each sw
// entry, so changing it changes the output too.
constexpr std::string_view kSwFile = "sector-metadata.json.gz";
constexpr std::string_view kThsFile = "sector-taxonomy-ths.json.gz";

std::string block_text_member(cme::JsonRef row, std::string_view name) { return json_ref_text(last_member(row, name)); }

std::vector<std::string> member_codes(cme::JsonRef row) {
  auto members = last_member(row, "members");
  // A row without `members` passes a null pointer on, so the normaliser also decides what an
  // absent list becomes.
  return market::normalize_symbol_list(members ? &*members : nullptr);
}

// The row list of a gzip block file: `rows` when present, else `data`.
std::optional<cme::JsonRef> block_rows(cme::JsonRef root) {
  auto list = last_member(root, "rows");
  if (!list) list = last_member(root, "data");
  // `data` is tried only when `rows` is absent; a `rows` of the wrong type gives no list at all.
  if (!list || !list->is_array()) return std::nullopt;
  return list;
}

// ---- decoded files --------------------------------------------------------

struct TdxRow {
  std::string block_id, name, kind, kind_name, source_file;
  std::vector<std::string> members;
};
struct TdxBlockFile {
  std::string updated_at, data_version, error;
  // Tells a missing `updated_at` from one whose text is empty, which `updated_at` alone cannot;
  // tdx_catalog picks the data version by it.
  bool has_updated_at = false;
  std::vector<TdxRow> rows;
};

struct SwRow {
  // Stays 0 when the row has no usable level. Catalogues ask only for levels 1 to 3, so such a row
  // is not listed.
  std::int64_t level = 0;
  std::string code, sector_name, parent_code;
  std::vector<std::string> members;
};
struct SwFile {
  std::string updated_at, data_version;
  std::vector<SwRow> rows;
};

struct ThsRow {
  // `type` is upper-cased for matching, while `type_code_string` below keeps the stored letters
  // and is set only for a string; ths_taxonomy_blocks needs that difference for its label.
  std::string type, type_name, code, sector_name, provider, provider_name;
  std::optional<std::string> type_code_string;  // the stored `type_code` when a string
  std::vector<std::string> members;
};
struct ThsFile {
  std::string updated_at, data_version;
  std::vector<ThsRow> rows;
};

// Fails only when the file cannot be read or parsed. A document without a `data` array decodes to
// zero rows, and its `error` text is passed on to the catalogue.
Result<TdxBlockFile> decode_tdx_file(const fs::path& path) {
  auto text = read_data_file(path);
  if (!text) return fail("read_failed", "read " + path.string() + " failed: " + text.error().message);
  auto doc = parse_json_document(*text);
  if (!doc) return fail("parse_failed", "parse " + path.string() + " failed: " + doc.error().message);
  cme::JsonRef root = (*doc)->root();
  TdxBlockFile file;
  file.has_updated_at = root.is_object() && last_member(root, "updated_at").has_value();
  file.updated_at = block_text_member(root, "updated_at");
  file.data_version = block_text_member(root, "data_version");
  file.error = block_text_member(root, "error");
  auto data = last_member(root, "data");
  if (data && data->is_array()) {
    for (cme::JsonRef row : data->elements()) {
      TdxRow r;
      // An element that is no object still adds an empty row, so the row count equals the length
      // of `data`; the sw and ths decoders skip such elements instead.
      if (row.is_object()) {
        r.block_id = block_text_member(row, "block_id");
        // Presence decides, not content: an empty `name` wins over a filled `block_name`.
        r.name = last_member(row, "name") ? block_text_member(row, "name") : block_text_member(row, "block_name");
        r.kind = block_text_member(row, "kind");
        r.kind_name = block_text_member(row, "kind_name");
        r.source_file = block_text_member(row, "source_file");
        r.members = member_codes(row);
      }
      file.rows.push_back(std::move(r));
    }
  }
  return file;
}

// Gives 0 for a level that is missing, not an integer, or too large, so a level stored as the
// string "2" does not count as level 2.
std::int64_t sw_level(cme::JsonRef row) {
  auto level = last_member(row, "level");
  if (!level) return 0;
  if (level->type() == cme::JsonType::kInt) return level->int_value();
  // The parser may hand over an integer as unsigned; the bound keeps the cast from turning a huge
  // value negative.
  if (level->type() == cme::JsonType::kUInt && level->uint_value() <= INT64_MAX)
    return static_cast<std::int64_t>(level->uint_value());
  return 0;
}

Result<SwFile> decode_sw_file(const fs::path& path) {
  auto doc = read_gz_json_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  cme::JsonRef root = (*doc)->root();
  SwFile file;
  // `meta_ts` stands in only when `updated_at` is absent, not when it is there but empty.
  file.updated_at = block_text_member(root, last_member(root, "updated_at") ? "updated_at" : "meta_ts");
  file.data_version = block_text_member(root, "data_version");
  if (auto rows = block_rows(root)) {
    for (cme::JsonRef row : rows->elements()) {
      if (!row.is_object()) continue;
      SwRow r;
      r.level = sw_level(row);
      // Codes are upper-cased at decoding, so block ids built from them have one spelling whatever
      // the file uses.
      r.code = ascii_upper(block_text_member(row, "sector_code"));
      r.sector_name = block_text_member(row, "sector_name");
      r.parent_code = block_text_member(row, "parent_code");
      r.members = member_codes(row);
      file.rows.push_back(std::move(r));
    }
  }
  return file;
}

Result<ThsFile> decode_ths_file(const fs::path& path) {
  auto doc = read_gz_json_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  cme::JsonRef root = (*doc)->root();
  ThsFile file;
  file.updated_at = block_text_member(root, "updated_at");
  file.data_version = block_text_member(root, "data_version");
  if (auto rows = block_rows(root)) {
    for (cme::JsonRef row : rows->elements()) {
      if (!row.is_object()) continue;
      ThsRow r;
      auto type_code = last_member(row, "type_code");
      if (type_code && type_code->is_string()) r.type_code_string = std::string(type_code->string_value());
      r.type = ascii_upper(json_ref_text(type_code));
      r.type_name = block_text_member(row, "type_name");
      r.code = ascii_upper(block_text_member(row, "sector_code"));
      r.sector_name = block_text_member(row, "sector_name");
      r.provider = block_text_member(row, "provider");
      r.provider_name = block_text_member(row, "provider_name");
      r.members = member_codes(row);
      file.rows.push_back(std::move(r));
    }
  }
  return file;
}

// Returns the decoded value of a file together with ownership of the generation that holds it.
// There are two ways to fail: no generation could be loaded, or the generation carries the error
// of its decode.
template <class T, class Decode>
Result<std::shared_ptr<const T>> cached_block_file(const fs::path& path, std::string_view kind, Decode&& decode) {
  auto gen = load_file_generation<T>(path, kind, decode);
  if (!gen) return std::unexpected(std::move(gen.error()));
  // The error is copied, not moved, because the generation is shared and may be asked for again.
  if (!(*gen)->value) return std::unexpected((*gen)->value.error());
  // The aliasing constructor points at the value but shares ownership of the whole generation, so
  // the value lives as long as the pointer does. Its address also identifies the generation for
  // built_catalog.
  return std::shared_ptr<const T>(*gen, &*(*gen)->value);
}

// ---- entries --------------------------------------------------------------

bool tdx_kind_is_file_name(std::string_view kind) {
  // The kind becomes part of a file name in load_tdx_catalog, so only lower-case letters, digits,
  // '_' and '-' pass, up to 64 characters. Without slashes and dots, a kind such as "../x" cannot
  // point outside the cache folder.
  if (kind.empty() || kind.size() > 64) return false;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string tdx_kind_name(std::string_view kind) {
  if (kind == "gn") return "概念";
  if (kind == "fg") return "风格";
  if (kind == "zs") return "指数";
  if (kind == "default") return "综合";
  return "全部";
}

BlockEntry tdx_block_entry(const TdxRow& row, std::string_view kind) {
  BlockEntry e;
  e.block_id = row.block_id;
  e.name = row.name;
  e.block_name = row.name;
  // The kind stored in the row wins over the one asked for, so entries may carry a kind other than
  // their catalogue's.
  e.kind = row.kind.empty() ? std::string(kind) : row.kind;
  e.kind_name = row.kind_name;
  e.source = "tdx";
  e.source_name = "通达信";
  e.source_file = row.source_file.empty() ? "tdx_block" : row.source_file;
  e.member_count = row.members.size();
  e.members = row.members;
  // Set to empty text rather than left unset, so the JSON has the member; watch pool entries leave
  // it unset and the member is omitted.
  e.chart_symbol = "";
  return e;
}

std::vector<BlockEntry> sw_level_blocks(const std::vector<SwRow>& rows, const std::vector<std::int64_t>& levels) {
  std::vector<BlockEntry> out;
  for (const SwRow& row : rows) {
    if (std::find(levels.begin(), levels.end(), row.level) == levels.end()) continue;
    // A row without a code would have no proper id, and one without members has nothing to show,
    // so both are dropped and do not count in the total.
    if (row.code.empty() || row.members.empty()) continue;
    BlockEntry e;
    const std::string level = std::to_string(row.level);
    // Level 2 and code X give "sw:l2:X". resolve_block reads the kind back from the middle part,
    // so the two must change together.
    e.block_id = "sw:l" + level + ":" + row.code;
    e.name = row.sector_name.empty() ? row.code : row.sector_name;
    e.block_name = e.name;
    e.kind = "l" + level;
    e.kind_name = "申万" + level + "级";
    e.source = "sw";
    e.source_name = "申万";
    e.source_file = std::string(kSwFile);
    e.member_count = row.members.size();
    e.members = row.members;
    e.chart_symbol = "";
    e.level = row.level;
    e.parent_code = row.parent_code;
    e.sector_code = row.code;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<BlockEntry> ths_taxonomy_blocks(const std::vector<ThsRow>& rows, bool all, std::string_view kind) {
  std::vector<BlockEntry> out;
  for (const ThsRow& row : rows) {
    // An exact comparison: `row.type` was upper-cased at decoding, so the caller has to pass the
    // kind upper-cased as well.
    if (!all && row.type != kind) continue;
    if (row.code.empty() || row.members.empty()) continue;
    BlockEntry e;
    // A row without a type shows NA in its id and kind, but `row.type` stays empty, so only the
    // full catalogue lists it. Looking up "ths:NA:X" therefore misses under NA and succeeds in the
    // second search under "all".
    const std::string type = row.type.empty() ? "NA" : row.type;
    e.block_id = "ths:" + type + ":" + row.code;
    e.name = row.sector_name.empty() ? row.code : row.sector_name;
    e.block_name = e.name;
    e.kind = type;
    e.kind_name = row.type_name.empty() ? ths_kind_name(row.type) : row.type_name;
    e.source = "ths";
    e.source_name = "同花顺";
    e.source_file = std::string(kThsFile);
    e.member_count = row.members.size();
    e.members = row.members;
    e.chart_symbol = "";
    e.sector_code = row.code;
    e.provider = row.provider.empty() ? "ths" : row.provider;
    e.provider_name = row.provider_name.empty() ? "同花顺" : row.provider_name;
    e.type_code = row.type;
    // A stored name comes first. Otherwise the label follows from `type_code` only if that was a
    // string, and a missing or non-string code ends in the catch-all label.
    e.type_name = !row.type_name.empty() ? row.type_name
                  : row.type_code_string ? ths_kind_name(*row.type_code_string)
                                         : std::string("其他");
    out.push_back(std::move(e));
  }
  return out;
}

// Turns stored pools into entries in the order of the store. Its input is user data, so each type
// is checked before use, and an item that is no object is skipped.
std::vector<BlockEntry> watch_pool_blocks(const nlohmann::json& pools) {
  std::vector<BlockEntry> out;
  if (!pools.is_array()) return out;
  for (const auto& pool : pools) {
    if (!pool.is_object()) continue;
    auto id_it = pool.find("id");
    std::string id = id_it != pool.end() && id_it->is_string() ? id_it->get<std::string>() : std::string();
    auto name_it = pool.find("name");
    // A missing, non-string or empty name falls back to the pool's id.
    std::string name = name_it != pool.end() && name_it->is_string() && !name_it->get_ref<const std::string&>().empty()
                           ? name_it->get<std::string>()
                           : id;
    std::vector<std::string> codes;
    std::unordered_set<std::string> seen;
    auto entries = pool.find("entries");
    if (entries != pool.end() && entries->is_array()) {
      for (const auto& entry : *entries) {
        std::string symbol;
        if (entry.is_object())
          if (auto s = entry.find("symbol"); s != entry.end() && s->is_string()) symbol = s->get<std::string>();
        std::string code = six_digit_code(symbol);
        // Symbols that reduce to the same six digits give one member, at the place of the first.
        // insert takes a copy, so the code can be moved into the list afterwards.
        if (!code.empty() && seen.insert(code).second) codes.push_back(std::move(code));
      }
    }
    // Pools without a usable code are left out, so a store that has only an empty default pool
    // yields no blocks.
    if (codes.empty()) continue;
    BlockEntry e;
    e.block_id = "custom:" + id;
    e.name = name;
    e.kind = "custom";
    e.kind_name = "自建";
    e.source = "user_watch_pool";
    e.source_name = "自建";
    e.source_file = "user_watch_pool";
    e.members = std::move(codes);
    out.push_back(std::move(e));
  }
  return out;
}

// Stable, so entries with the same kind and name keep the order of the file from one build to the
// next.
void sort_blocks(std::vector<BlockEntry>& blocks) { std::stable_sort(blocks.begin(), blocks.end(), block_entry_before); }

}  // namespace

std::string ths_kind_name(std::string_view code) {
  std::string c = ascii_upper(code);
  if (c == "ALL") return "全部";
  if (c == "I") return "行业";
  if (c == "S") return "概念";
  if (c == "N") return "指数";
  if (c == "R") return "地域";
  if (c == "ST") return "风格";
  if (c == "BB") return "宽基";
  if (c == "TH") return "特色";
  return "其他";
}

bool block_entry_before(const BlockEntry& a, const BlockEntry& b) {
  // Compares the joined text bytewise, so kind goes first and name second. Kinds that share a
  // beginning stay apart: ':' orders before 'T', which puts "S:" entries before "ST:" ones.
  return a.kind + ":" + a.name < b.kind + ":" + b.name;
}

namespace {

// The tdx catalogue of a decoded file.
BlockCatalog tdx_catalog(const TdxBlockFile& file, const std::string& kind) {
  BlockCatalog c;
  c.source = "tdx";
  c.source_name = "通达信";
  c.kind = kind;
  c.kind_name = tdx_kind_name(kind);
  c.updated_at = file.updated_at;
  // A present `updated_at` serves as the version even when its text is empty; the stored
  // `data_version` counts only when the member is missing.
  c.data_version = file.has_updated_at ? file.updated_at : file.data_version;
  c.error = file.error;
  c.data.reserve(file.rows.size());
  // Entries keep the order of the file here, whereas the sw and ths catalogues are sorted.
  for (const TdxRow& row : file.rows) c.data.push_back(tdx_block_entry(row, kind));
  return c;
}

// `kind` is normalised (lower-cased, not empty).
BlockCatalog sw_catalog(const SwFile& file, const std::string& kind) {
  BlockCatalog c;
  // An unknown kind falls through to level 2: "l9" selects {2} and, as the reported kind is taken
  // from the chosen level, the catalogue calls itself "l2".
  std::vector<std::int64_t> levels = kind == "all" ? std::vector<std::int64_t>{1, 2, 3}
                                     : kind == "l1" ? std::vector<std::int64_t>{1}
                                     : kind == "l3" ? std::vector<std::int64_t>{3}
                                                    : std::vector<std::int64_t>{2};
  c.data = sw_level_blocks(file.rows, levels);
  sort_blocks(c.data);
  c.source = "sw";
  c.source_name = "申万";
  c.kind = kind == "all" ? "all" : "l" + std::to_string(levels.front());
  c.kind_name = kind == "all" ? "全部" : kind == "l1" ? "一级行业" : kind == "l3" ? "三级行业" : "二级行业";
  c.updated_at = file.updated_at;
  c.data_version = file.data_version;
  return c;
}

// `kind` is normalised (upper-cased, not empty).
BlockCatalog ths_catalog(const ThsFile& file, const std::string& kind) {
  BlockCatalog c;
  const bool all = kind == "ALL";
  c.data = ths_taxonomy_blocks(file.rows, all, kind);
  sort_blocks(c.data);
  c.source = "ths";
  c.source_name = "同花顺";
  // The match-all kind is reported in lower case, as the sw catalogue does, while single kinds
  // stay upper-cased.
  c.kind = all ? "all" : kind;
  c.kind_name = all ? "全部" : ths_kind_name(kind);
  c.updated_at = file.updated_at;
  c.data_version = file.data_version;
  return c;
}

BlockCatalog custom_catalog(const AppState& state) {
  BlockCatalog c;
  nlohmann::json store =
      load_watch_pool_store(state.runtime.app_data_dir, state.runtime.resource_dir, market_data_now(state));
  // The guard matters because indexing a JSON value that is no object by name would throw; a null
  // makes watch_pool_blocks return an empty list.
  c.data = watch_pool_blocks(store.is_object() && store.contains("items") ? store["items"] : nlohmann::json());
  c.source = "user_watch_pool";
  c.source_name = "自建";
  c.kind = "custom";
  c.kind_name = "自建";
  // Having no pools is not a failure: the catalogue is returned with zero entries and this text in
  // its error field.
  if (c.data.empty()) c.error = "暂无自建板块";
  return c;
}

// The built catalogues of the file-backed sources, by source, kind and file
// path, each with the decoded file generation it was built from. Holding the
// generation keeps its address from being reused while the entry lives.
struct BuiltCatalogs {
  struct Entry {
    // Type-erased so that the three file types fit in one table; only the address is compared, the
    // contents are not read through it.
    std::shared_ptr<const void> file;
    std::shared_ptr<const BlockCatalog> catalog;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

BuiltCatalogs& built_catalogs() {
  static BuiltCatalogs catalogs;
  return catalogs;
}

// Bounds the table: kinds come from queries, and a ths kind may be any text.
constexpr std::size_t kBuiltCatalogLimit = 64;

// The kept catalogue of `key` when it was built from `file`, else `build()`
// kept for it.
template <class Build>
std::shared_ptr<const BlockCatalog> built_catalog(const std::string& key, std::shared_ptr<const void> file,
                                                  Build&& build) {
  // Looks up under the lock, builds without it, then locks again to store, so a slow build does
  // not hold up readers of other catalogues. Two threads may build the same key at once; the later
  // one stays in the table, and each caller gets a complete catalogue.
  BuiltCatalogs& built = built_catalogs();
  {
    std::lock_guard lock(built.mutex);
    // Equal pointers mean the same decoded generation. After the file has been decoded anew the
    // address differs, and the entry is rebuilt and replaced.
    if (auto it = built.entries.find(key); it != built.entries.end() && it->second.file == file)
      return it->second.catalog;
  }
  auto catalog = std::make_shared<const BlockCatalog>(build());
  std::lock_guard lock(built.mutex);
  // A full table is emptied as a whole instead of dropping one entry: with 64 kept, a new key
  // leaves just itself. Replacing a present key does not grow the table, so it clears nothing.
  // Callers that still hold a cleared catalogue keep it through their shared pointer.
  if (built.entries.size() >= kBuiltCatalogLimit && !built.entries.contains(key)) built.entries.clear();
  built.entries.insert_or_assign(key, BuiltCatalogs::Entry{std::move(file), catalog});
  return catalog;
}

// One file gives a different catalogue for each kind, so the kind belongs in the key beside the
// path. The newlines keep the parts from running together.
std::string built_catalog_key(std::string_view source, std::string_view kind, const fs::path& path) {
  std::string key(source);
  key += '\n';
  key += kind;
  key += '\n';
  key += path.native();
  return key;
}

Result<std::shared_ptr<const BlockCatalog>> load_tdx_catalog(const AppState& state, std::string_view kind_in) {
  // The default is needed here too, because read_tdx_block_cache passes its kind on without the
  // normalising that load_block_catalog does.
  std::string kind = kind_in.empty() ? std::string("gn") : std::string(kind_in);
  std::optional<fs::path> path;
  // A kind that is no valid file name leaves the path empty and ends in the same error as a
  // missing cache file.
  if (tdx_kind_is_file_name(kind)) path = runtime_cache_file(state.runtime.app_data_dir, "tdx_block_cache", kind + ".json");
  if (!path) return fail("tdx_block_cache_missing", "tdx block cache missing: " + kind);
  auto file = cached_block_file<TdxBlockFile>(*path, "tdx_block_file", decode_tdx_file);
  if (!file) return std::unexpected(std::move(file.error()));
  const TdxBlockFile& rows = **file;
  // The lambda borrows `rows` and `kind`, which is fine because built_catalog runs it, if at all,
  // before returning, while `file` still owns the rows.
  return built_catalog(built_catalog_key("tdx", kind, *path), *file, [&] { return tdx_catalog(rows, kind); });
}

}  // namespace

Result<BlockCatalog> read_tdx_block_cache(const AppState& state, std::string_view kind) {
  auto catalog = load_tdx_catalog(state, kind);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Returns a full copy that the caller may change; the kept catalogue stays as it is.
  return **catalog;
}

Result<std::shared_ptr<const BlockCatalog>> load_block_catalog(const AppState& state, std::string_view source_in,
                                                               std::string_view kind_in) {
  const std::string source = market::normalize_block_source(source_in);
  std::string kind(trim_white_space(kind_in));
  // The case must match what the builders compare with: ths types are upper-cased at decoding,
  // while sw levels and tdx file names are lower-case.
  kind = source == "ths" ? ascii_upper(kind) : ascii_lower(kind);
  if (kind.empty()) kind = source == "ths" ? "I" : source == "sw" ? "l2" : source == "custom" ? "custom" : "gn";

  if (source == "tdx") return load_tdx_catalog(state, kind);
  if (source == "sw") {
    auto path = market_data_cache_path(state.runtime.app_data_dir, kSwFile);
    if (!path) return fail("sector_metadata_missing", "sector metadata cache missing");
    auto file = cached_block_file<SwFile>(*path, "sw_sector_file", decode_sw_file);
    if (!file) return std::unexpected(std::move(file.error()));
    const SwFile& rows = **file;
    return built_catalog(built_catalog_key("sw", kind, *path), *file, [&] { return sw_catalog(rows, kind); });
  }
  if (source == "ths") {
    auto path = runtime_cache_file(state.runtime.app_data_dir, "sector_taxonomy_cache", kThsFile);
    if (!path) return fail("ths_taxonomy_missing", "ths sector taxonomy cache missing");
    auto file = cached_block_file<ThsFile>(*path, "ths_taxonomy_file", decode_ths_file);
    if (!file) return std::unexpected(std::move(file.error()));
    const ThsFile& rows = **file;
    return built_catalog(built_catalog_key("ths", kind, *path), *file, [&] { return ths_catalog(rows, kind); });
  }
  // The kind is ignored here, and a source that matched none of the branches above ends here as
  // well.
  return std::make_shared<const BlockCatalog>(custom_catalog(state));
}

Result<BlockCatalog> build_block_catalog(const AppState& state, std::string_view source, std::string_view kind) {
  auto catalog = load_block_catalog(state, source, kind);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return **catalog;
}

std::optional<BlockEntry> find_block_entry(const AppState& state, std::string_view source, std::string_view kind,
                                           std::string_view id) {
  std::vector<std::string> kinds{std::string(kind)};
  // The ths and sw files hold all kinds, so a miss under the given kind is tried again over the
  // whole file. This finds blocks whose id names a kind that the filter does not match.
  if ((source == "ths" || source == "sw") && kind != "all") kinds.push_back("all");
  for (const std::string& k : kinds) {
    auto catalog = load_block_catalog(state, source, k);
    // A catalogue that fails to load counts as a miss, so the caller cannot tell a missing cache
    // file from an unknown id.
    if (!catalog) continue;
    for (const BlockEntry& e : (*catalog)->data)
      if (e.block_id == id) return e;
  }
  return std::nullopt;
}

// Works out from the shape of the id which kind to search first, then falls back to the source's
// default kinds. The id only gives a hint; find_block_entry still compares it in full.
std::optional<BlockEntry> resolve_block(const AppState& state, std::string_view source_in, std::string_view id) {
  const std::string source = market::normalize_block_source(source_in);
  const std::string_view t = trim_white_space(id);
  // Takes the text between the prefix and the next colon: "sw:l2:X" with prefix 3 gives "l2".
  // Without a further colon, the whole rest is taken.
  auto second_part = [&](std::size_t prefix) {
    std::string_view rest = t.substr(prefix);
    return std::string(rest.substr(0, rest.find(':')));
  };
  if (!t.empty()) {
    std::optional<std::string> first;
    if (source == "custom") {
      first = "custom";
    } else if (source == "ths" && t.starts_with("ths:")) {
      std::string k = ascii_upper(second_part(4));
      if (!k.empty()) first = k;
    } else if (source == "sw" && t.starts_with("sw:")) {
      std::string k = ascii_lower(second_part(3));
      if (!k.empty()) first = k;
    } else if (t.starts_with("custom:")) {
      first = "custom";
    }
    if (first)
      if (auto found = find_block_entry(state, source, *first, id)) return found;
  }
  // The default kind is only a starting point, because for sw and ths find_block_entry goes on to
  // the full catalogue.
  if (source == "sw") return find_block_entry(state, source, "l2", id);
  if (source == "custom") return find_block_entry(state, source, "custom", id);
  if (source == "ths") return find_block_entry(state, source, "I", id);
  std::vector<std::string> kinds;
  // An id such as "tdx-zs-5" names its kind, so zs is searched before gn, zs, fg and default.
  // Other ids go straight to those four, each in its own cache file.
  if (id.starts_with("tdx-")) {
    std::string_view rest = id.substr(4);
    std::string k(rest.substr(0, rest.find('-')));
    if (!k.empty()) kinds.push_back(k);
  }
  for (const char* k : {"gn", "zs", "fg", "default"}) kinds.push_back(k);
  for (const std::string& k : kinds)
    if (auto found = find_block_entry(state, source, k, id)) return found;
  return std::nullopt;
}

// Writes the members in alphabetical order, so a new one has to be inserted at its sorted place.
// Unset optional fields are left out, while those set to empty text are written.
void append_block_entry_json(std::string& out, const BlockEntry& e) {
  out += '{';
  market_data::append_text_member(out, "block_id", e.block_id);
  if (e.block_name) market_data::append_text_member(out, "block_name", *e.block_name);
  if (e.chart_symbol) market_data::append_text_member(out, "chart_symbol", *e.chart_symbol);
  market_data::append_text_member(out, "kind", e.kind);
  market_data::append_text_member(out, "kind_name", e.kind_name);
  if (e.level) out += "\"level\":" + std::to_string(*e.level) + ",";
  if (e.member_count) out += "\"member_count\":" + std::to_string(*e.member_count) + ",";
  out += "\"members\":[";
  for (std::size_t i = 0; i < e.members.size(); ++i) {
    if (i) out += ',';
    cme::append_json_string(out, e.members[i]);
  }
  out += "],";
  market_data::append_text_member(out, "name", e.name);
  if (e.parent_code) market_data::append_text_member(out, "parent_code", *e.parent_code);
  if (e.provider) market_data::append_text_member(out, "provider", *e.provider);
  if (e.provider_name) market_data::append_text_member(out, "provider_name", *e.provider_name);
  if (e.sector_code) market_data::append_text_member(out, "sector_code", *e.sector_code);
  market_data::append_text_member(out, "source", e.source);
  market_data::append_text_member(out, "source_file", e.source_file);
  market_data::append_text_member(out, "source_name", e.source_name);
  if (e.type_code) market_data::append_text_member(out, "type_code", *e.type_code);
  if (e.type_name) market_data::append_text_member(out, "type_name", *e.type_name);
  // Each member ends in a comma, and the last one is overwritten with the closing brace. This
  // holds for entries without optional fields too, since `source_name` is written in any case.
  out.back() = '}';
}

std::string block_catalog_json(const BlockCatalog& c) {
  std::string out = "{\"data\":[";
  for (std::size_t i = 0; i < c.data.size(); ++i) {
    if (i) out += ',';
    append_block_entry_json(out, c.data[i]);
  }
  out += "],";
  market_data::append_text_member(out, "data_version", c.data_version);
  market_data::append_text_member(out, "error", c.error);
  market_data::append_text_member(out, "kind", c.kind);
  market_data::append_text_member(out, "kind_name", c.kind_name);
  // The status is fixed: a catalogue with an error text still reports ok, so readers have to look
  // at `error` as well.
  out += "\"s\":\"ok\",";
  market_data::append_text_member(out, "source", c.source);
  market_data::append_text_member(out, "source_name", c.source_name);
  out += "\"total\":" + std::to_string(c.data.size()) + ",";
  market_data::append_text_member(out, "updated_at", c.updated_at);
  out.back() = '}';
  return out;
}

}  // namespace orv::market
