/*
 * Answers an HK history query by fetching a plan from the market router, downloading the Arrow
 * objects it names and building one payload from their rows. Each stage hands on only what it has
 * checked: the plan's references, then each body's length and digest, then the decoded columns.
 * Downloads run as separate coroutines that report over a channel, and their rows are stored by
 * plan position, so the order of completion does not matter. The first failure sets the shared
 * cancel flag and becomes the result.
 */
#include "backend/remote_history/hk_cdn_archive.hpp"

#include <array>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "arrow_ipc.hpp"
#include "backend/account/account_refresh.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/hk_history_plan.hpp"
#include "backend/remote_history/object_download.hpp"
#include "canonical_json.hpp"
#include "futures_read_context.hpp"
#include "json_value.hpp"
#include "platform/async_channel.hpp"

namespace orv::remote {
namespace {

// The names, kinds and null rules below are read by the same index, as are the cases of
// hk_row_cell. A column added or moved in one has to change in all of them.
constexpr std::array<std::string_view, 11> kHkColumnNames = {
    "t", "bar_start", "bar_end", "o", "h", "l", "c", "v", "trading_day", "open_interest", "native_volume"};

// How each HK column is read: 64-bit integers, 64-bit floats or the text.
enum class HkColumnKind { kInt, kFloat, kText };
constexpr std::array<HkColumnKind, 11> kHkColumnKinds = {
    HkColumnKind::kInt,   HkColumnKind::kInt,   HkColumnKind::kInt,  HkColumnKind::kFloat,
    HkColumnKind::kFloat, HkColumnKind::kFloat, HkColumnKind::kFloat, HkColumnKind::kInt,
    HkColumnKind::kText,  HkColumnKind::kInt,   HkColumnKind::kInt};
// True at 7, 9 and 10: only v, open_interest and native_volume may be null.
constexpr std::array<bool, 11> kHkColumnNullable = {false, false, false, false, false, false,
                                                    false, true,  false, true,  true};

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): the two bytes C3 A9 count as
// one.
std::size_t hk_utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A JSON integer (not a float) in 1..max.
bool hk_integer_in(std::optional<cme::JsonRef> v, std::uint64_t max) {
  return v && v->type() == cme::JsonType::kUInt && v->uint_value() >= 1 && v->uint_value() <= max;
}

cme::HkCell* hk_row_cell(cme::HkArchiveRow& row, std::size_t k) {
  switch (k) {
    case 0: return &row.t;
    case 1: return &row.bar_start;
    case 2: return &row.bar_end;
    case 3: return &row.o;
    case 4: return &row.h;
    case 5: return &row.l;
    case 6: return &row.c;
    case 7: return &row.v;
    case 8: return &row.trading_day;
    case 9: return &row.open_interest;
    default: return nullptr;  // native_volume: checked, not kept
  }
}

bool hk_type_matches(cme::ArrowType type, HkColumnKind kind) {
  switch (kind) {
    case HkColumnKind::kInt: return type == cme::ArrowType::int64;
    case HkColumnKind::kFloat: return type == cme::ArrowType::float64;
    case HkColumnKind::kText: return type == cme::ArrowType::utf8;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

using HkReadResult = Result<std::vector<cme::HkArchiveRow>>;

}  // namespace

FuturesHistoryQuery parse_futures_history_query(const history::HistoryQuery& q, std::string_view raw) {
  FuturesHistoryQuery out = {{"symbol", q.symbol},
                             {"resolution", q.resolution},
                             {"from", std::to_string(q.from)},
                             {"to", std::to_string(q.to)},
                             {"countback", std::to_string(q.countback)},
                             {"price_mode", q.price_mode}};
  // An absent parameter is left out of the pairs, not sent with an empty value.
  if (auto s = history::query_param(raw, "session")) out.emplace_back("session", *s);
  if (auto s = history::query_param(raw, "close_basis")) out.emplace_back("close_basis", *s);
  return out;
}

// Keeps the order of the pairs and escapes the values, so a symbol future:HKEX:HSI0 goes out as
// symbol=future%3AHKEX%3AHSI0.
std::string encode_futures_history_query(const FuturesHistoryQuery& pairs) {
  std::string query;
  for (const auto& [k, v] : pairs) history::append_query_pair(query, k, v);
  return query;
}

// Stops at the first fault, so with several faults the order of the checks decides which code is
// returned. One bad reference refuses the whole plan.
Result<std::vector<HkCdnObjectRef>> check_hk_cdn_refs(cme::JsonRef plan, std::string_view cdn_host) {
  auto objects = plan.find("objects");
  if (!objects || !objects->is_array() || objects->size() == 0) return remote_fail("hk_cdn_refs");
  std::vector<HkCdnObjectRef> out;
  std::uint64_t total = 0;
  for (cme::JsonRef o : objects->elements()) {
    auto sha = o.find("sha256");
    // The digest is later compared as text with the computed one and forms part of the path and
    // key, so its one accepted spelling is settled here.
    if (!sha || !sha->is_string() || !cme::is_lower_hex_sha256(sha->string_value())) return remote_fail("hk_cdn_hash");
    auto url_v = o.find("url");
    if (!url_v || !url_v->is_string()) return remote_fail("hk_cdn_url");
    auto url = boost::urls::parse_uri(url_v->string_value());
    if (!url) return remote_fail("hk_cdn_url");
    auto bytes = o.find("bytes");
    if (!hk_integer_in(bytes, kHkCdnMaxObjectBytes)) return remote_fail("hk_cdn_size");
    auto rows = o.find("rows");
    if (!hk_integer_in(rows, kHkCdnMaxObjectRows)) return remote_fail("hk_cdn_rows");
    const std::string digest(sha->string_value());
    const std::string object_key = "objects/" + digest + ".arrow";
    std::string host = url->host();
    // The configured host is already lower-case, so CDN.Test in a plan matches cdn.test.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An explicit port is refused even when it is 443. The path is compared in its encoded form
    // and must contain this object's own digest. The query is not looked at, so a URL ending in
    // ?v=1 passes.
    if (url->scheme() != "https" || host != cdn_host || url->has_port() || url->has_userinfo() ||
        url->has_fragment() || url->encoded_path() != "/futures/history/v1/hk-web-v1/" + object_key)
      return remote_fail("hk_cdn_reference_invalid");
    auto key = o.find("key");
    if (!key || !key->is_string() || key->string_value() != object_key) return remote_fail("hk_cdn_reference_invalid");
    // Checked after each addition, so the sum cannot overflow: it never exceeds the total limit by
    // more than one object. Four objects of 4,000,000 bytes give 16,000,000 and pass; a fifth
    // gives 20,000,000, over 16,777,216.
    total += bytes->uint_value();
    if (total > kHkCdnMaxTotalBytes) return remote_fail("hk_cdn_reference_invalid");
    out.push_back(HkCdnObjectRef{std::string(url_v->string_value()), digest, bytes->uint_value(), rows->uint_value()});
  }
  return out;
}

// Checks column names and order once for the file, then nulls and types cell by cell while copying
// each batch into rows. No partial result is returned: any fault drops the rows read so far.
Result<std::vector<cme::HkArchiveRow>> hk_arrow_decode(std::span<const std::uint8_t> bytes, std::uint64_t rows) {
  auto file = cme::ArrowFile::open_copy(bytes);
  if (!file) return remote_fail("hk_arrow_invalid");
  const auto& fields = file->schema().fields;
  if (fields.size() != kHkColumnNames.size()) return remote_fail("hk_arrow_schema_invalid");
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].name != kHkColumnNames[k]) return remote_fail("hk_arrow_schema_invalid");
  }
  std::vector<cme::HkArchiveRow> out;
  // `rows` is the caller's claim, so the reservation is capped at the per-object limit; the real
  // count is checked batch by batch.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rows, kHkCdnMaxObjectRows)));
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (!batch) return remote_fail("hk_arrow_invalid");
    const auto n = static_cast<std::uint64_t>(batch->num_rows());
    // Refuses a surplus before the batch is read. With 90 rows promised and two batches of 60, the
    // first passes and the second stops at 120. A shortfall shows only after the last batch.
    if (out.size() + n > rows) return remote_fail("hk_arrow_rows_invalid");
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      cme::HkArchiveRow row;
      for (std::size_t k = 0; k < kHkColumnNames.size(); ++k) {
        const cme::ArrowColumn& col = batch->column(k);
        const bool matches = hk_type_matches(col.type(), kHkColumnKinds[k]);
        // A column of an unread type reports every row as null; it is a type
        // fault, whatever its values.
        if (col.type() != cme::ArrowType::other && !col.is_valid(i)) {
          // The null test comes before the type test, so a null in a required column of a known
          // but wrong type gives the null code, not the type code.
          if (!kHkColumnNullable[k]) return remote_fail("hk_arrow_null_invalid");
          continue;  // the cell stays null
        }
        if (!matches) return remote_fail("hk_arrow_type");
        cme::HkCell* cell = hk_row_cell(row, k);
        // native_volume is dropped only here, after its null and type checks, so a bad column of
        // that name still fails the file.
        if (cell == nullptr) continue;
        const auto u = static_cast<std::size_t>(i);
        switch (kHkColumnKinds[k]) {
          case HkColumnKind::kInt: cell->scalar = cme::HkScalar::integer(col.int64_values()[u]); break;
          // An infinite value becomes a null cell and the file is still accepted, whereas a null
          // marked in the same column fails it.
          case HkColumnKind::kFloat: cell->scalar = cme::HkScalar::finite_or_null(col.float64_values()[u]); break;
          case HkColumnKind::kText: cell->text = std::string(col.string_value(i)); break;
        }
      }
      out.push_back(std::move(row));
    }
  }
  if (out.size() != rows) return remote_fail("hk_arrow_rows_invalid");
  return out;
}

// The client, reference and flag are taken by value and so live in the coroutine's frame. The
// lambdas may refer to them because the frame stays suspended until the outbound or blocking call
// is done.
Task<HkReadResult> hk_cdn_object_read(std::shared_ptr<net::HttpClient> client, HkCdnObjectRef ref,
                                      std::shared_ptr<std::atomic<bool>> cancel) {
  CappedGetOptions options;
  // The cap is the exact promised size, so one byte more already stops the download.
  options.cap = ref.bytes;
  options.reserve = ref.bytes;
  options.status_ok = [](int status) { return status >= 200 && status <= 299; };
  options.announced_ok = [&](std::uint64_t n) { return n == ref.bytes; };
  options.cancel = cancel.get();
  CappedGet got;
  co_await run_outbound([&] { got = capped_object_get(*client, ref.url, {}, options); });
  // No reply head counts as a read failure. The deliberate stops are tested before the general
  // failure, so a refused status, length or overrun keeps its own code.
  if (!got.head) co_return remote_fail("hk_cdn_read");
  if (got.stop == CappedGet::Stop::kStatus || got.stop == CappedGet::Stop::kAnnounced)
    co_return remote_fail("hk_cdn_object_unavailable");
  if (got.stop == CappedGet::Stop::kOverCap) co_return remote_fail("hk_cdn_object_too_large");
  if (got.failure) co_return remote_fail("hk_cdn_read");
  // The length is compared first, so a short body is refused without being hashed. Nothing is
  // decoded before both match.
  if (got.body.size() != ref.bytes || cme::sha256_hex(std::string_view(got.body)) != ref.sha256)
    co_return remote_fail("hk_cdn_object_hash_invalid");
  HkReadResult decoded = remote_fail("hk_cdn_decode");
  // Decoding blocks, so it is kept off the coroutine's executor. The result set above stays only
  // if the decoder never assigns one.
  co_await run_blocking([&] {
    decoded = hk_arrow_decode({reinterpret_cast<const std::uint8_t*>(got.body.data()), got.body.size()}, ref.rows);
  });
  co_return decoded;
}

// Runs the stages in order and returns at the first that fails. An accepted fallback plan or a
// revision the page already holds ends the call before the CDN is contacted.
Task<Result<std::string>> hk_cdn_history_fetch(AppState& state, history::HistoryQuery query,
                                               std::shared_ptr<std::atomic<bool>> cancel) {
  auto token = co_await account::account_access_token(state);
  if (!token) co_return std::unexpected(token.error());
  const std::string base = market_router_base_url(state.endpoints);
  // The base is checked before the request is built, so a refused host is never sent the bearer
  // token.
  if (!market_router_base_allowed(base)) co_return remote_fail("hk_cdn_plan_unavailable");
  const std::string url = base + "/v1/market/hk-history-plan?" +
                          encode_futures_history_query(parse_futures_history_query(query, query.raw_query));
  auto builder = market_router_request(*state.backend_client, "GET", url);
  builder.header("Authorization", "Bearer " + *token);
  builder.request().cancel = cancel.get();
  // The plan is worth no more than the route's race: past it the page falls
  // back, so the request ends there on its own too.
  builder.request().total_timeout = std::chrono::milliseconds(kHkHistoryPlanDeadlineMs);
  builder.request().max_body_bytes = kJsonReplyCap;
  Result<net::HttpResponse> reply = remote_fail("hk_cdn_plan_unavailable");
  co_await run_outbound([&] { reply = builder.send(); });
  if (!reply || reply->status >= 400) co_return remote_fail("hk_cdn_plan_unavailable");
  auto doc = cme::JsonDocument::parse(reply->body);
  if (!doc) co_return remote_fail("hk_cdn_plan_invalid");
  const cme::JsonRef plan = doc->root();
  // Only the JSON value true counts; a string or number in `fallback` is ignored and the plan is
  // read on.
  if (auto fb = plan.find("fallback"); fb && fb->type() == cme::JsonType::kBool && fb->bool_value())
    co_return std::move(reply->body);
  auto revision_v = plan.find("revision");
  // Checks the length in characters, not that they are hex digits, which is why the revision is
  // escaped when the reply is written.
  if (!revision_v || !revision_v->is_string() || hk_utf8_length(revision_v->string_value()) != 64)
    co_return remote_fail("hk_cdn_plan_invalid");
  const std::string revision(revision_v->string_value());
  // The short answer is given only when the plan has no non-empty `revisions` array. With one, the
  // archive is built even though the page knows this revision.
  if (auto known = history::query_param(query.raw_query, "known_revision"); known && *known == revision) {
    auto revisions = plan.find("revisions");
    if (!revisions || !revisions->is_array() || revisions->size() == 0) {
      cme::JsonValue only = cme::JsonValue::object();
      only.set("revision", revision);
      co_return cme::write_json(only);
    }
  }
  // Builds the engine's read context from the query. Its price_mode is a fixed value, not the
  // query's. It is written out and parsed again because the reader takes a parsed document's root.
  cme::JsonValue context = cme::JsonValue::object();
  context.set("request_id", "native-hk-archive");
  cme::JsonValue target = cme::JsonValue::object();
  target.set("canonical", query.symbol);
  target.set("resolution", query.resolution);
  target.set("price_mode", "raw_unadjusted");
  context.set("target", std::move(target));
  context.set("from", query.from);
  context.set("to", query.to);
  context.set("countback", query.countback);
  context.set("window_contract", "orv_countback_lower_bound_v2");
  auto context_doc = cme::JsonDocument::parse(cme::write_json(context));
  if (!context_doc) co_return remote_fail("hk_cdn_context_invalid");
  auto read_context = cme::read_futures_read_context(context_doc->root());
  if (!read_context) co_return remote_fail("hk_cdn_context_invalid");

  // All references are checked before the first download starts, so a plan with one bad entry
  // causes no CDN request.
  auto refs = check_hk_cdn_refs(plan, history_cdn_host());
  if (!refs) co_return std::unexpected(refs.error());
  auto client = history_cdn_client();
  if (!client) co_return std::unexpected(client.error());

  // At most four reads in flight; each reports (index, rows) on the channel.
  using HkDone = std::pair<std::size_t, HkReadResult>;
  // Shared with every read, because an early return below leaves detached reads running; their
  // late results then go to a channel that still exists.
  auto done = std::make_shared<AsyncChannel<HkDone>>();
  auto executor = co_await boost::asio::this_coro::executor;
  // One slot per object in plan order, filled by index as the reads finish.
  std::vector<std::vector<cme::HkArchiveRow>> slots(refs->size());
  std::size_t started = 0, running = 0;
  auto start_next = [&] {
    // The index is fixed here and copied into the coroutine, since `started` moves on before the
    // read ends. The other captures are copies too, so a read never refers to this frame.
    const std::size_t index = started++;
    ++running;
    boost::asio::co_spawn(
        executor,
        [done, index, client = *client, ref = (*refs)[index], cancel]() -> Task<void> {
          auto rows = co_await hk_cdn_object_read(client, ref, cancel);
          done->send(HkDone{index, std::move(rows)});
        },
        boost::asio::detached);
  };
  while (started < refs->size() && running < kHkCdnReadsInFlight) start_next();
  // Each result frees one place and starts at most one further read, so the limit holds
  // throughout. Six objects start as four, and the last two start as the first two results arrive.
  while (running > 0) {
    auto next = co_await done->receive();
    if (!next) {
      cancel->store(true);
      co_return remote_fail("hk_cdn_read_task");
    }
    --running;
    if (!next->second) {
      cancel->store(true);  // abort every read still running
      // Returns the first error to arrive, which need not be the first in plan order, and does not
      // wait for the cancelled reads.
      co_return std::unexpected(next->second.error());
    }
    slots[next->first] = std::move(*next->second);
    if (started < refs->size()) start_next();
  }
  auto payload = cme::build_hk_archive_payload(*read_context, plan, std::move(slots));
  if (!payload) co_return remote_fail(payload.error().code);
  // The object is put together by hand around the already serialised payload, so only the revision
  // needs escaping.
  std::string body = "{\"payload\":";
  body += cme::write_hk_archive_payload(*payload);
  body += ",\"revision\":";
  cme::append_json_string(body, revision);
  body += '}';
  co_return body;
}

}  // namespace orv::remote
