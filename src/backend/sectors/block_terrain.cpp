/*
 * Groups the ranked rows of one page into strength bands and writes them as JSON for the terrain
 * view. terrain_bucket gives each row a key, build_terrain_bands collects the rows of each key in
 * table order, and block_terrain_json hands the finished array to block_rankings_json, which
 * writes the rest of the reply.
 */
#include "backend/sectors/block_terrain.hpp"

#include <algorithm>

#include "backend/sectors/sector_json.hpp"

namespace orv::sectors {
namespace {

struct TerrainBandRow {
  std::string_view key, label;
};

// The keys must match the texts terrain_bucket returns: a row whose key is not listed here would
// drop out of the bands without notice.
constexpr TerrainBandRow kTerrainBands[] = {{"strong_up", "强势上涨"}, {"up", "上涨"},         {"flat", "平盘"},
                                            {"down", "下跌"},          {"strong_down", "强势下跌"}, {"unknown", "未知"}};
constexpr std::size_t kTerrainBlocksPerBand = 24;

void terrain_block_json(std::string& out, const RankedBlock& row) {
  const BlockSummary& s = row.summary;
  out += '{';
  append_sector_number(out, "amount", s.amount);
  append_sector_text(out, "block_id", s.block_id);
  append_sector_text(out, "block_name", s.block_name);
  append_sector_number(out, "change_pct", s.change_pct);
  append_sector_uint(out, "matched_count", s.matched_count);
  append_sector_text(out, "name", s.name);
  append_sector_uint(out, "rank", row.rank);
  append_sector_number(out, "top_change_pct", s.top_change_pct);
  append_sector_text(out, "top_name", s.top_name);
  append_sector_text(out, "top_symbol", s.top_symbol);
  append_sector_number(out, "up_ratio", s.up_ratio);
  close_sector_object(out);
}

}  // namespace

std::string_view terrain_bucket(const MaybeNumber& change_pct) {
  // NaN has to be caught here, since it fails each comparison below and would end up as
  // "strong_down".
  auto x = finite_value(change_pct);
  if (!x) return "unknown";
  if (*x >= 3) return "strong_up";
  if (*x > 0.3) return "up";
  if (*x >= -0.3) return "flat";
  if (*x > -3) return "down";
  return "strong_down";
}

std::string build_terrain_bands(std::span<const RankedBlock> rows) {
  std::string out = "[";
  bool first_band = true;
  // One pass over the rows per band, which keeps their ranking order inside it and still writes a
  // band that has no rows.
  for (const TerrainBandRow& band : kTerrainBands) {
    std::uint64_t count = 0, changes = 0, amounts = 0;
    double change_sum = 0, amount_sum = 0;
    std::string blocks = "[";
    for (const RankedBlock& row : rows) {
      if (terrain_bucket(row.summary.change_pct) != band.key) continue;
      if (auto c = finite_value(row.summary.change_pct)) {
        change_sum += *c;
        ++changes;
      }
      if (auto a = finite_value(row.summary.amount)) {
        amount_sum += *a;
        ++amounts;
      }
      // Only the listing stops at 24; the count and sums above go on, so 30 matching rows give a
      // count of 30 with 24 blocks.
      if (count++ < kTerrainBlocksPerBand) {
        if (blocks.size() > 1) blocks += ',';
        terrain_block_json(blocks, row);
      }
    }
    blocks += ']';
    if (!first_band) out += ',';
    first_band = false;
    out += '{';
    // The mean divides by the finite changes, not by the row count, and is null when there are
    // none, as in the "unknown" band.
    append_sector_number(out, "avg_change_pct", changes ? MaybeNumber(change_sum / changes) : std::nullopt);
    append_sector_raw(out, "blocks", blocks);
    append_sector_uint(out, "count", count);
    append_sector_text(out, "key", band.key);
    append_sector_text(out, "name", band.label);
    append_sector_number(out, "total_amount", amounts ? MaybeNumber(amount_sum) : std::nullopt);
    close_sector_object(out);
  }
  out += ']';
  return out;
}

std::string block_terrain_json(const BlockRankingsReply& reply) {
  // Only the page is banded, so band counts can add up to less than the ranking's total.
  return block_rankings_json(reply, build_terrain_bands(reply.page()));
}

}  // namespace orv::sectors
