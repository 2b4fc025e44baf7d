/*
 * Answers the block routes from local catalogues and falls back to the sidecar. A request for one
 * catalogue goes to the sidecar at once on force=1, otherwise only when no local catalogue can be
 * loaded. The source menu is built by loading the default catalogue of each table row and leaving
 * out sources that have none. The replies are assembled as JSON text by hand, so commas and
 * closing braces are placed explicitly.
 */
#include "backend/routes/market_blocks.hpp"

#include "backend/core/proxy.hpp"
#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/json_members.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "json_value.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

struct SourceKind {
  std::string_view kind;
  std::string_view label;
};

// One menu source with the kinds it offers. An initializer_list does not own its elements; the
// kinds stay valid because the rows sit in a namespace-scope table whose backing arrays live as
// long as it does.
struct SectorSourceRow {
  std::string_view source;
  std::string_view name;
  std::string_view default_kind;
  bool needs_blocks;  // listed only with at least one block
  std::initializer_list<SourceKind> kinds;
};

const SectorSourceRow kSectorSources[] = {
    {"tdx", "通达信", "gn", false,
     {{"default", "综合"}, {"gn", "概念"}, {"fg", "风格"}, {"zs", "指数"}, {"all", "全部"}}},
    {"sw", "申万", "l2", true, {{"l1", "一级行业"}, {"l2", "二级行业"}, {"l3", "三级行业"}, {"all", "全部"}}},
    {"ths", "同花顺", "I", true,
     {{"I", "行业"}, {"S", "概念"}, {"N", "指数"}, {"R", "地域"}, {"ST", "风格"}, {"BB", "宽基"}, {"TH", "特色"},
      {"all", "全部"}}},
};

// Writes one menu entry. The version, kind, total and update time come from the loaded catalogue,
// while labels and names come from the table row.
std::string sector_source_entry(const SectorSourceRow& row, const market::BlockCatalog& catalog) {
  std::string out = "{\"available\":true,";
  market_data::append_text_member(out, "data_version", catalog.data_version);
  market_data::append_text_member(out, "default_kind", catalog.kind);
  out += "\"kinds\":[";
  bool first = true;
  for (const SourceKind& k : row.kinds) {
    if (!first) out += ',';
    first = false;
    out += "{\"kind\":";
    cme::append_json_string(out, k.kind);
    out += ",\"label\":";
    cme::append_json_string(out, k.label);
    out += '}';
  }
  out += "],";
  market_data::append_text_member(out, "label", row.name);
  market_data::append_text_member(out, "source", row.source);
  market_data::append_text_member(out, "source_name", row.name);
  out += "\"total\":" + std::to_string(catalog.data.size()) + ",";
  market_data::append_text_member(out, "updated_at", catalog.updated_at);
  // The last member written leaves a trailing comma, which the closing brace replaces. A member
  // added after it must end in a comma too, or its last character is lost.
  out.back() = '}';
  return out;
}

// Encoding keeps a value from being read as further parameters: the source "a b&" becomes
// a%20b%26.
std::string blocks_sidecar_path(const std::string& source, const std::string& kind, bool force) {
  std::string path = "/market/blocks?source=" + percent_encode_component(source) +
                     "&kind=" + percent_encode_component(kind);
  if (force) path += "&force=1";
  return path;
}

}  // namespace

std::string list_sector_sources(const AppState& state) {
  std::string data;
  std::size_t total = 0;
  for (const SectorSourceRow& row : kSectorSources) {
    auto catalog = market::load_block_catalog(state, row.source, row.default_kind);
    // An empty tdx catalogue is still listed, with total 0, but an empty sw or ths one is dropped.
    if (!catalog || (row.needs_blocks && (*catalog)->data.empty())) continue;
    // The count is tested before it goes up, so every entry but the first gets a comma.
    if (total++) data += ',';
    data += sector_source_entry(row, **catalog);
  }
  return "{\"data\":[" + data + "],\"default_source\":\"tdx\",\"s\":\"ok\",\"total\":" + std::to_string(total) + "}";
}

void mount_market_blocks(http::Router& router, const AppStateHandle& state) {
  router.route("/market/blocks", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    static constexpr std::string_view kKeys[] = {"source", "kind", "force"};
    // The results follow the order of kKeys, so the indexes below must change with it. A repeated
    // key is an error.
    auto fields = http::read_query_fields(request.query(), kKeys);
    if (!fields) co_return std::move(fields.error());
    const std::string source = (*fields)[0].value_or("tdx");
    // An absent kind selects the source's menu default for ths ("I"), else "gn".
    const std::string kind =
        (*fields)[1].value_or(market::normalize_block_source(source) == "ths" ? "I" : "gn");
    // Only the exact text "1" forces the sidecar; "true" and "01" are answered locally. The
    // sidecar gets source and kind as the caller spelled them, not normalised.
    if ((*fields)[2] == "1") co_return co_await proxy_sidecar_get(*state, blocks_sidecar_path(source, kind, true));
    auto catalog = market::load_block_catalog(*state, source, kind);
    if (catalog) co_return market::market_json_response(200, market::block_catalog_json(**catalog));
    co_return co_await proxy_sidecar_get(*state, blocks_sidecar_path(source, kind, false));
  });
  router.route("/market/sector-sources", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    static constexpr std::string_view kKeys[] = {"force"};
    auto fields = http::read_query_fields(request.query(), kKeys);
    if (!fields) co_return std::move(fields.error());
    if ((*fields)[0] == "1") co_return co_await proxy_sidecar_get(*state, "/market/sector-sources?force=1");
    co_return market::market_json_response(200, list_sector_sources(*state));
  });
}

}  // namespace orv
