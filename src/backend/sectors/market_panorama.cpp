/*
 * Turns a page's query texts into one market reply. The texts are folded into a key that serves
 * both as cache key and as assembly input, so queries that fold alike ask for the same reply. A
 * limit payload, taken from a sidecar body or from the disk shards, joins that key in the
 * assembly, which adds stock rankings, block rankings and one block's members and writes the JSON
 * piece by piece. A failed stock input load or block ranking ends the assembly, while a failed
 * member table or limit payload shows only inside an "ok" reply. The assembly itself neither reads
 * nor fills the reply cache.
 */
#include "backend/sectors/market_panorama.hpp"

#include "backend/core/state.hpp"
#include "backend/market_data/block_source.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/limit_shards.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/sectors/block_members.hpp"
#include "backend/sectors/block_rankings.hpp"
#include "backend/sectors/sector_json.hpp"
#include "backend/sectors/stock_rankings.hpp"
#include "json_reader.hpp"

namespace orv::sectors {
namespace {

// The fallback replaces only an absent text: a present but blank one trims to "", so `kind=` gives
// an empty kind and not "gn".
std::string panorama_trimmed(const std::optional<std::string>& text, std::string_view fallback = {}) {
  return std::string(market::trim_white_space(text ? std::string_view(*text) : fallback));
}

}  // namespace

http::Extracted<PanoramaQuery> read_panorama_query(std::string_view raw_query) {
  static constexpr std::string_view kKeys[] = {"source", "kind", "block_id", "block_name", "force"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  // Values arrive in the order of kKeys and are moved by position. All five have the same type, so
  // reordering the keys or the struct's members on one side would compile and swap values
  // silently.
  return PanoramaQuery{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]), std::move(v[4])};
}

// `force` stays out of the key, so a forced request addresses the same entry as the plain one.
// Block id and name keep their case.
PanoramaCacheKey panorama_cache_key(const PanoramaQuery& q) {
  return PanoramaCacheKey{ascii_lower(panorama_trimmed(q.source, "tdx")), ascii_lower(panorama_trimmed(q.kind, "gn")),
                          panorama_trimmed(q.block_id), panorama_trimmed(q.block_name)};
}

std::optional<PanoramaLimitPayload> panorama_live_limit_payload(std::string_view body) {
  auto doc = market::parse_json_document(body);
  if (!doc) return std::nullopt;
  cme::JsonRef root = (*doc)->root();
  if (!root.is_object()) return std::nullopt;
  auto s = market::last_member(root, "s");
  if (!s || !s->is_string() || s->string_value() != "ok") return std::nullopt;
  // Copies the root object's own slice of the text instead of writing it anew, so member order and
  // number spelling reach the page as received.
  const std::string_view text = (*doc)->text();
  return PanoramaLimitPayload{std::string(text.substr(root.begin_offset(), root.end_offset() - root.begin_offset())),
                              market::json_ref_text(market::last_member(root, "error"))};
}

PanoramaLimitPayload panorama_disk_limit_payload(const AppState& state) {
  auto shards = market::read_limit_shards(state.runtime.app_data_dir, market::market_data_now(state));
  if (shards) {
    // The parse checks that the package is JSON, since its text is later spliced raw into the
    // reply, and finds its `error`. If it fails, control falls through to the fixed error object.
    if (auto doc = market::parse_json_document(*shards))
      return PanoramaLimitPayload{std::move(*shards),
                                  market::json_ref_text(market::last_member((*doc)->root(), "error"))};
  }
  return PanoramaLimitPayload{R"({"error":"limit latest unavailable","s":"error","sections":{}})",
                              "limit latest unavailable"};
}

Result<std::string> assemble_panorama(const AppState& state, const PanoramaCacheKey& key,
                                      const PanoramaLimitPayload& limit) {
  const std::string source = market::normalize_block_source(key.source);
  // The kind is normalized against the source, so the source has to be normalized first.
  const std::string kind = normalize_block_kind(source, key.kind);
  const market::WallTime now = market::market_data_now(state);
  // Loaded once and shared by the four rankings, which therefore describe the same snapshot.
  // `snapshot` refers into it until the end of the function.
  auto inputs = StockRankingInputs::load(state.runtime, now);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  const market::QuoteSnapshotDocument& snapshot = inputs->snapshot();

  struct StockRanking {
    std::string_view member, metric, order;
  };
  static constexpr StockRanking kRankings[] = {{"change_down", "change_pct", "asc"},
                                               {"change_up", "change_pct", "desc"},
                                               {"speed_down", "speed", "asc"},
                                               {"speed_up", "speed", "desc"}};
  std::string rankings = "{";
  for (const StockRanking& r : kRankings) {
    RankingsQuery q{std::string(r.metric), std::string(r.order), std::string("all"), 10, 0};
    append_sector_raw(rankings, r.member, rank_stocks_in(*inputs, q, now));
  }
  append_sector_text(rankings, "universe", "all");
  close_sector_object(rankings);

  BlockRankingsQuery block_query;
  block_query.source = source;
  block_query.kind = kind;
  block_query.metric = "change_pct";
  block_query.order = "desc";
  block_query.limit = 10;
  block_query.offset = 0;
  auto blocks = rank_blocks(state, block_query);
  if (!blocks) return std::unexpected(std::move(blocks.error()));

  std::string block_id = key.block_id;
  std::string block_name = key.block_name;
  const auto page = blocks->page();
  // Without an id, the block with the largest change is selected. With an id, the name is echoed
  // from the query and not looked up, so `block_id=b1` alone leaves it empty.
  if (block_id.empty() && !page.empty()) {
    block_id = page.front().summary.block_id;
    if (block_name.empty()) block_name = page.front().summary.block_name.empty() ? block_id : page.front().summary.block_name;
  }

  std::string members;
  if (block_id.empty()) {
    members = R"({"block_id":"","data":[],"s":"ok"})";
  } else {
    BlockMembersQuery mq;
    mq.source = source;
    mq.metric = "change_pct";
    mq.order = "desc";
    mq.limit = 10;
    mq.offset = 0;
    auto built = build_block_members(state, block_id, mq);
    if (built) {
      members = std::move(*built);
    } else {
      // A failed member table keeps the whole reply "ok" and reports its error only here. Each
      // piece ends in a comma, hand-written ones included, and close_sector_object deals with the
      // last.
      members = "{";
      append_sector_text(members, "block_id", block_id);
      members += "\"data\":[],";
      append_sector_text(members, "error", built.error().message);
      append_sector_text(members, "s", "error");
      close_sector_object(members);
    }
  }

  // Empty notes are skipped. The block ranking's error can repeat the snapshot's, hence texts such
  // as "snap;snap".
  const std::string_view notes[] = {snapshot.error.text, blocks->error, limit.error};
  std::string out = "{";
  // Raw JSON from the snapshot, with `false` when the member is absent. The members of `out` are
  // appended in byte order of their names.
  append_sector_raw(out, "active", snapshot.active.present ? std::string_view(snapshot.active.json) : "false");
  append_sector_raw(out, "block_members", members);
  append_sector_raw(out, "blocks", block_rankings_json(*blocks));
  append_sector_text(out, "data_version", snapshot.data_version.text);
  append_sector_text(out, "error", join_nonempty_texts(notes));
  append_sector_raw(out, "limit", limit.json);
  append_sector_text(out, "meta_ts", snapshot.meta_ts.text);
  append_sector_text(out, "quote_ts", snapshot.quote_ts.text);
  append_sector_raw(out, "rankings", rankings);
  append_sector_raw(out, "refreshing",
                    snapshot.refreshing.present ? std::string_view(snapshot.refreshing.json) : "false");
  append_sector_text(out, "s", "ok");
  std::string selected = "{";
  append_sector_text(selected, "block_id", block_id);
  append_sector_text(selected, "block_name", block_name);
  close_sector_object(selected);
  append_sector_raw(out, "selected_block", selected);
  append_sector_text(out, "source",
                     "data_server+" + (snapshot.source.text.empty() ? std::string("ranking_tdx") : snapshot.source.text));
  close_sector_object(out);
  return out;
}

// Built on the first call; C++ runs this initialization once even when threads race for it.
PanoramaCache& panorama_cache() {
  static PanoramaCache cache(kPanoramaCacheCapacity, kPanoramaCacheLifetime);
  return cache;
}

}  // namespace orv::sectors
