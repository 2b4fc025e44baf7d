// The growth table's rows of the page's bodies (telemetry batch, network
// probe, iwencai query, client log, native storage, log records), the
// replies of outside peers (iwencai, telemetry, update and market router
// services, the sidecar's status, loopback replies; each served by a
// loopback peer), the update key and signature files, the data folder's logo
// cache, review schema, sync records and feature packages, the CDN's history
// objects and the engine's signed releases, calendar, back-adjustment and
// derivation plans. A reader that lives inside its file is driven through
// the smallest public function that reaches it; the row's name says which.
#include <openssl/evp.h>

#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow_ipc_test_writer.hpp"
#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "authority/rule_stores.hpp"
#include "authority/web_authority.hpp"
#include "back_adjustment/back_adjustment_authority.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/backtest/review_forms.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/pending_sync.hpp"
#include "backend/cloud_sync/sync_conflicts.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/route_stats.hpp"
#include "backend/core/state.hpp"
#include "backend/diagnostics/diagnostics_package.hpp"
#include "backend/diagnostics/network_probe.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "backend/diagnostics/update_check.hpp"
#include "backend/market/hk_quote_fetch.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/market/iwencai_query.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/market_logos.hpp"
#include "backend/market_transport/client_derivation_plan_reader.hpp"
#include "backend/remote_history/descriptor_decode.hpp"
#include "backend/remote_history/hk_cdn_archive.hpp"
#include "backend/routes/native_storage.hpp"
#include "backend/routes/runtime_info.hpp"
#include "base64.hpp"
#include "derive/rule_assets.hpp"
#include "hk_futures_runtime/hk_futures_runtime.hpp"
#include "json_value.hpp"
#include "platform/http_message.hpp"
#include "platform/http_router.hpp"
#include "platform/loopback_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_peer.hpp"
#include "support/growth_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "update_platform/update_signature.hpp"

namespace orv::test {

namespace {

// Gives a row's single yes or no as the table's verdict. A run joins its whole check into one
// condition first, so a wrong status, a short body or a missing value all end as a refusal.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// Minisign files use the standard base64 alphabet, while the signer hands out the URL variant.
// This is the one place where raw bytes are put into the file form, so NUL and non-ASCII bytes in
// `text` are kept by its size, not by a terminator.
std::string base64_of(std::string_view text) {
  return cme::encode_base64_standard({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One signer serves the whole process, made on first use. Generators sign with it and the runs
// later verify with its public key or key set, so both sides must get the same object or no signed
// input would be accepted.
const cme::testing::TestSigner& release_signer() {
  static const cme::testing::TestSigner signer;
  return signer;
}

// Minisign's files made with the release signer's key; the key id ties a
// signature to its key.
constexpr std::string_view kMinisignKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";

// The signer returns its signature as base64url text, but a minisign record holds the raw bytes,
// so the text is decoded here. If decoding fails the result is empty, and the record built from it
// then carries no signature at all.
std::string minisign_signature(std::string_view message) {
  const auto raw = cme::decode_base64url_nopad(release_signer().sign(message));
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

// The public key file, its untrusted comment `comment`.
std::string public_key_file(std::string_view comment) {
  // The record is the two letters "Ed", the eight bytes of the key id and the 32 bytes of the
  // Ed25519 key: 42 bytes, which become 56 base64 characters. Only the comment line above it
  // varies in length.
  const cme::Ed25519PublicKey& key = release_signer().public_key();
  return "untrusted comment: " + std::string(comment) + "\n" +
         base64_of("Ed" + std::string(kMinisignKeyId) + std::string(key.begin(), key.end())) + "\n";
}

// The signature file of `package` in the prehashed form with `trusted_comment`.
std::string signature_file(std::string_view package, std::string_view trusted_comment) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // In the prehashed form the signature covers the 64-byte BLAKE2b-512 digest and not the package
  // itself. A verifier has to hash the package in the same way before it checks the signature.
  EVP_Digest(package.data(), package.size(), digest, &digest_size, EVP_blake2b512(), nullptr);
  const std::string signature = minisign_signature(std::string_view(reinterpret_cast<const char*>(digest), digest_size));
  // The second signature covers the first one's raw bytes followed directly by the trusted
  // comment. That binds the comment to this signature, so a generator with a long comment must
  // sign that very comment again; pasting it into a finished file would break the check.
  const std::string global = minisign_signature(signature + std::string(trusted_comment));
  // The upper-case "ED" marks the prehashed form, where the key file has "Ed". The record is 2 + 8
  // + 64 = 74 bytes, thus 100 base64 characters. The four lines must keep this order: untrusted
  // comment, signature, trusted comment, global signature.
  return "untrusted comment: signature\n" + base64_of("ED" + std::string(kMinisignKeyId) + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_of(global) + "\n";
}

// These 21 characters are themselves the package's bytes; no archive is opened. Signing and
// verifying must use the same constant, as the digest is taken over exactly this text.
constexpr std::string_view kPackage = "orvanta-update.tar.gz";

// A comment of n bytes with spaces and non-ASCII letters in it.
std::string long_comment(std::size_t n) {
  // Whole pieces are appended, so the three-byte character in each is never cut and the text stays
  // valid UTF-8. The result can be longer than asked: a piece has 24 bytes, so n = 100 gives five
  // pieces and 120 bytes.
  static constexpr std::string_view kPiece = "file:orvanta.tar.gz \xe4\xb8\xad ";
  std::string out;
  while (out.size() < n) out += kPiece;
  return out;
}

// A calendar text of n closed dates and n/8 suspended night sessions.
std::string calendar_text(std::size_t n) {
  auto date = [](std::size_t i) {
    // Each month gets 28 days, so every result is a real date without any leap-year rule, and a
    // year takes 12 * 28 = 336 indices. Index 30 gives 2000-02-03 and index 336 gives 2001-01-01.
    // Dates rise with the index and never repeat; they stay inside the text's validity range up to
    // n = 33600.
    const std::size_t year = 2000 + i / 336, month = 1 + (i / 28) % 12, day = 1 + i % 28;
    char text[16];
    std::snprintf(text, sizeof text, "%04zu-%02zu-%02zu", year, month, day);
    return std::string(text);
  };
  // The suspended sessions use the date of index 8 * i with i below n / 8, so each of them is also
  // one of the closed dates. With n = 20 there are two, at indices 0 and 8.
  return "{\"version\":\"cn-calendar-2021\",\"valid_from\":\"2000-01-01\",\"valid_through\":\"2099-12-31\","
         "\"closed_dates\":" +
         json_list(n, [&](std::size_t i) { return "\"" + date(i) + "\""; }) + ",\"night_session_suspended_dates\":" +
         json_list(n / 8, [&](std::size_t i) { return "{\"date\":\"" + date(8 * i) + "\",\"reason\":\"holiday\"}"; }) +
         "}";
}

// A history object of n bars in batches of 1000; a hot pack
// has the period of each row in front, its first half "1", the rest "5".
std::string history_object(std::size_t n, bool hot_pack) {
  using namespace cme::testing;
  std::vector<ArrowTestField> fields;
  if (hot_pack) fields.push_back({"period", ArrowTestType::large_utf8});
  // The order of these names is the order of the columns in the file. The column list appended to
  // each batch below must follow it exactly, with `period` in front of both for a hot pack, since
  // a batch's columns are matched to the fields by position only.
  for (const char* name : {"t", "open", "high", "low", "close", "vol", "open_interest", "trading_date"}) {
    const std::string_view column(name);
    fields.push_back({name, column == "t" || column == "vol" || column == "open_interest" ? ArrowTestType::int64
                            : column == "trading_date"                                   ? ArrowTestType::int32
                                                                                         : ArrowTestType::float64});
  }
  std::vector<ArrowTestBatch> batches;
  // Each pass makes one batch, the last one shorter when n is no multiple of 1000: 2500 bars give
  // batches of 1000, 1000 and 500. With n = 0 there is no batch and the file has only its fields.
  for (std::size_t from = 0; from < n; from += 1000) {
    ArrowTestTexts period;
    ArrowTestInts t, vol, oi, day;
    ArrowTestDoubles o, h, l, c;
    for (std::size_t i = from; i < std::min(n, from + 1000); ++i) {
      // The price runs from 100 to 599 and then starts again. High, low and close are set from it
      // by fixed steps, so low < open < close < high holds for every bar.
      const double p = 100.0 + static_cast<double>(i % 500);
      // The split uses the rounded-down half: of 5 bars, 2 get "1" and 3 get "5". The hot pack row
      // states its row counts by the same rule, so the two places must change together. The texts
      // are collected for an ordinary object too, but added to the batch only for a hot pack.
      period.push_back(i < n / 2 ? "1" : "5");
      // Bars are 60 seconds apart and rise over the whole object, across the batch borders. The
      // hot pack row works out its expected latest time from this start and step.
      t.push_back(1700000000 + 60 * static_cast<std::int64_t>(i));
      o.push_back(p);
      h.push_back(p + 1);
      l.push_back(p - 1);
      c.push_back(p + 0.5);
      vol.push_back(static_cast<std::int64_t>(10 + i));
      oi.push_back(static_cast<std::int64_t>(1000 + i));
      // The values are gathered in the same list type as the 64-bit columns, although the field is
      // declared as int32 above. A date in yyyymmdd form fits into 32 bits.
      day.push_back(20240102);
    }
    ArrowTestBatch batch;
    if (hot_pack) batch.columns.push_back(period);
    batch.columns.insert(batch.columns.end(), {t, o, h, l, c, vol, oi, day});
    batches.push_back(std::move(batch));
  }
  // Plain buffers: compressed, these regular columns would hardly grow with n.
  const std::vector<std::uint8_t> bytes = write_arrow_test_file(fields, batches, ArrowTestOptions{});
  return std::string(bytes.begin(), bytes.end());
}

// The bar count of each object the generators made, by its size: the decoder
// is told how many rows the descriptor promised.
std::map<std::size_t, std::uint64_t>& generated_bars() {
  // The map lives as long as the process, because an object is made by a generator and read later
  // by a run that gets only its bytes. The size as key relies on objects of different bar counts
  // differing in size; a later object of the same size replaces the entry.
  static std::map<std::size_t, std::uint64_t> bars;
  return bars;
}

// Generators of history rows must go through this function and not call `history_object` directly,
// otherwise `bars_of` finds no count and the run refuses its own input.
std::string counted_history_object(std::size_t n, bool hot_pack) {
  std::string object = history_object(n, hot_pack);
  generated_bars()[object.size()] = n;
  return object;
}

// Returns nothing for a size no generator made. The runs then refuse without calling the decoder,
// since they would have no promised row count to give it.
std::optional<std::uint64_t> bars_of(const std::string& object) {
  const auto found = generated_bars().find(object.size());
  if (found == generated_bars().end()) return std::nullopt;
  return found->second;
}

// The span only points into `text` and owns nothing, so the string has to outlive each use of it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A feature package of one section of n rows, as the sidecar leaves it.
std::string feature_package(std::size_t n) {
  // The price change is joined from a whole number and the literal ".5", so it is a JSON number
  // such as 7.5. The remainder keeps it between 0.5 and 19.5, so a row's length hardly changes as
  // n grows.
  const std::string rows = json_list(n, [](std::size_t i) {
    return "{\"ts_code\":\"" + stock_symbol(i) + "\",\"name\":\"N" + std::to_string(i) + "\",\"pct_chg\":" +
           std::to_string(i % 20) + ".5,\"trade_date\":\"20251128\"}";
  });
  // The rows sit in the section "hot", the one the run asks for; "other" is an empty array that
  // the reader meets beside it.
  const std::string text = "{\"as_of_date\":\"2025-11-28\",\"data_version\":3,\"updated_at\":\"2025-11-28T15:00:00\","
                           "\"sections\":{\"hot\":{\"rows\":" + rows + ",\"dates\":[\"20251128\"]},\"other\":[]}}";
  // The file is stored compressed, so the reader takes in far fewer bytes than it has to unpack
  // and parse. If compression fails the input becomes an empty string.
  return diagnostics::gzip_compress(text).value_or(std::string());
}

// A reply of n body bytes in chunks of 64 and n/64 header lines.
FakeReply chunked_reply(const std::string& body) {
  FakeReply reply;
  // The count rounds down, so a body of 6400 bytes brings 100 header lines and one below 64 bytes
  // brings none. Each name has its own number, which keeps the lines apart as separate headers.
  for (std::size_t i = 0; i < body.size() / 64; ++i)
    reply.headers.push_back({"X-Row-" + std::to_string(i), "value " + std::to_string(i)});
  reply.body = body;
  reply.chunked = true;
  reply.dribble_bytes = 64;
  return reply;
}

// A signed document and its artifacts in one text: the document, then each
// artifact's key and bytes, every part ended by a NUL (JSON holds none).
std::string packed_release(const std::string& document, const std::vector<cme::DecodedArtifact>& artifacts) {
  // The NUL after the document is written even when no artifact follows. Neither keys nor artifact
  // bytes may hold a NUL themselves, or the unpacking would split them in the wrong place.
  std::string out = document + '\0';
  for (const cme::DecodedArtifact& a : artifacts) {
    out += a.reference.key + '\0';
    out.append(a.bytes.begin(), a.bytes.end());
    out += '\0';
  }
  return out;
}

struct UnpackedRelease {
  // This view points into the packed text, so that text must outlive the struct. The runs unpack
  // from their `in` argument, which stays alive for the whole call.
  std::string_view document;
  std::vector<cme::DecodedArtifact> artifacts;
};

UnpackedRelease unpacked_release(std::string_view packed) {
  UnpackedRelease out;
  // Takes the part up to the next NUL and drops it together with the NUL. Both limits are needed
  // for a last part without one: `find` then returns npos, the rest is taken whole, and
  // `remove_prefix` is not asked for more than is there. From "D", "k", "b", each ended by a NUL,
  // three calls return those parts and leave nothing.
  auto next = [&] {
    const std::size_t end = std::min(packed.find('\0'), packed.size());
    const std::string_view part = packed.substr(0, end);
    packed.remove_prefix(std::min(end + 1, packed.size()));
    return part;
  };
  out.document = next();
  while (!packed.empty()) {
    // Key and bytes are read in two statements because each call of `next` moves the text forward.
    // As arguments of one function call their order would not be fixed, and the two could change
    // places.
    const std::string key(next());
    const std::string_view bytes = next();
    // Only key and bytes travel in the packed text; the rest of the reference is built again from
    // them here.
    out.artifacts.push_back({cme::testing::ReleaseBuilder::ref_of(key, bytes), cme::testing::to_bytes(bytes)});
  }
  return out;
}

// A release of n instruments with three history objects each.
cme::testing::Release futures_release(std::size_t n) {
  return cme::testing::ReleaseBuilder(static_cast<int>(n), 3).build(release_signer());
}

// A back-adjustment authority of n rolls of the continuous "future:XSGE:RB0",
// one a day from 2025-01-03 on, every contract's daily object named.
std::string back_adjustment_document(std::size_t n) {
  // Each month has 25 rolls on days 3 to 27, and a year has 300. Index 0 gives 20250103, index 25
  // gives 20250203 and index 300 gives 20260103. Starting at day 3 keeps the reference date, one
  // less, a real day of the same month and never before the seed's last day, 20250102. Dates stay
  // within the document's end up to n = 22500.
  auto date = [](std::size_t i) {
    return static_cast<std::int32_t>(20250000 + 10000 * (i / 300) + 100 * (1 + (i / 25) % 12) + 3 + i % 25);
  };
  // Contracts are numbered in a chain: roll i leads from number 1001 + i to 1002 + i, so one
  // roll's target is the next one's source. The current contract is therefore the one with index
  // n, the target of the last roll.
  auto contract = [](std::size_t i) { return "future:XSGE:RB" + std::to_string(1001 + i); };
  cme::JsonValue d = cme::JsonValue::object();
  d.set("schema", "futures-back-adjustment-v2");
  d.set("method", "new_close_minus_old_close_on_nearest_common_pre_switch_daily_bar");
  d.set("continuous", "future:XSGE:RB0");
  d.set("coverage_from_trading_date", 20250101);
  d.set("seed_through_trading_date", 20250102);
  d.set("through_trading_date", 20991231);
  for (const char* name : {"authority_sha256", "base_manifest_sha256", "continuous_daily_object_sha256",
                           "tushare_candidate_sha256", "seed_payload_sha256"})
    d.set(name, std::string(64, 'a'));
  d.set("current_contract", contract(n));
  cme::JsonValue events = cme::JsonValue::array();
  cme::JsonValue components = cme::JsonValue::object();
  // The first contract is never a roll's target, so it gets its digest before the loop; the loop
  // adds the target of each roll. Two rolls thus name three contracts, and none of them lacks its
  // daily object.
  components.set(contract(0), std::string(64, 'f'));
  for (std::size_t i = 0; i < n; ++i) {
    cme::JsonValue e = cme::JsonValue::object();
    e.set("effective_trading_date", date(i));
    e.set("reference_trading_date", date(i) - 1);
    e.set("from_contract", contract(i));
    e.set("to_contract", contract(i + 1));
    e.set("from_close", 100.0);
    e.set("to_close", 100.5);
    // The delta follows the method named above, new close minus old close: 100.5 - 100.0. All
    // three numbers are exact in binary floating point, so comparing the difference with the delta
    // meets no rounding.
    e.set("additive_delta", 0.5);
    events.push_back(std::move(e));
    components.set(contract(i + 1), std::string(64, 'f'));
  }
  d.set("events", std::move(events));
  d.set("component_daily_object_sha256", std::move(components));
  return cme::write_json(d);
}

// The router's client derivation plan with a base plan of about n items and
// n base columns.
std::string client_derivation_plan(std::size_t n) {
  // The columns and the base plan both grow with n, while the rest of the text is fixed. The fixed
  // part agrees with itself: a base resolution of 15 times the multiplier 2 gives the resolution
  // 30.
  const std::string columns = json_list(n, [](std::size_t i) { return "\"c" + std::to_string(i) + "\""; });
  return R"({"mode":"client_derivation_v1","adapter_id":"cn-futures","canonical_id":"future:XSGE:RB0",)"
         R"("resolution":"30","base_resolution":"15","kind":"minute","multiplier":2,"profile_id":"p",)"
         R"("rule_version":"r","rule_sha256":"s","rule_effective_from":"2020-01-01","calendar_version":"c",)"
         R"("calendar_valid_from":"2020-01-01","calendar_valid_through":"2030-01-01","price_mode":"unadjusted",)"
         R"("time_label":"end","request":{"from":1,"to":2,"countback":3},"base_data_coverage":{"from":0,)"
         R"("through_trading_date":"2024-01-02","expected_first_trading_date":20240102,)"
         R"("expected_last_trading_date":20240102},"base_identity":{"generation":"g","manifest_sha256":"m",)"
         R"("columns":)" + columns +
         R"(,"row_semantics":"r","source_contract":"c","coverage_policy":"p","compatibility_proof_sha256":"x"},)"
         R"("source_boundary":{"start_reason":"a","start_verified":true,"start_trading_date":"1",)"
         R"("start_coverage_sha256":"b","terminal_reason":"c","terminal_trading_date":"2",)"
         R"("terminal_coverage_sha256":"d","terminal_no_trade_tail":null},"base_plan":)" + mixed_json(n) + "}";
}

// A page request with a JSON body, answered by the routes `mount` puts on a
// router over the context's service state (the default body limit applies).
http::Response page_post(GrowthContext& context, void (*mount)(http::Router&, const AppStateHandle&),
                         std::string target, const std::string& body) {
  // The context owns the state; the handle shares it without owning it.
  const AppStateHandle state(std::shared_ptr<void>(), &context.state());
  // A new router is made for every request, so only the routes that `mount` adds can answer it. It
  // goes away before the context does, which the handle needs because it keeps no state alive.
  http::Router router;
  mount(router, state);
  http::Request request;
  request.method = "POST";
  request.target = std::move(target);
  request.headers.set("content-type", "application/json");
  request.body = http::buffered_body(body);
  // The lambda refers to the local router and request, so both must live until the coroutine is
  // done. `run_task` returns the finished response, and only then do they leave scope.
  return run_task([&] { return router.handle(request); });
}

// Hands `record` to a writer of its own and returns the bytes its sink got:
// the record's line with the writer's two members.
std::string stamped_by_writer(const nlohmann::json& record) {
  // The promise can't be copied, but the sink is a callable kept by the writer, so both share it
  // through a pointer. The sink may run outside this function's own flow, and the future is where
  // its bytes come back.
  auto written = std::make_shared<std::promise<std::string>>();
  std::future<std::string> bytes = written->get_future();
  {
    // The handle lives only in this inner block, so it is gone before the wait below starts. The
    // sink ignores folder and file name, and the record's text goes to the promise instead of a
    // file.
    const LogWriterHandle writer = spawn_log_writer(
        4,
        [written](const std::filesystem::path&, std::string_view, std::string_view group) -> Result<void> {
          // The view is copied into a string, as the writer's buffer need not outlast the call. A
          // promise takes a value only once, so exactly one record may be handed in per writer.
          written->set_value(std::string(group));
          return {};
        },
        false);
    // When the record isn't taken the sink will never run, so the function returns an empty string
    // instead of waiting. The caller finds no stamp in it and refuses.
    if (!submit_runtime_log(writer, "/nonexistent-log-folder", "growth.log", record)) return {};
  }
  return bytes.get();
}

// A review schema of n groups of four fields each.
std::string review_schema(std::size_t n) {
  // Group keys differ, while the field keys a to d repeat in each group. The fields cover text,
  // number and select, and only the select carries options.
  return json_list(n, [](std::size_t i) {
    return "{\"key\":\"g" + std::to_string(i) + "\",\"lbl\":\"group " + std::to_string(i) +
           "\",\"fields\":[{\"key\":\"a\",\"type\":\"text\",\"lbl\":\"A\"},{\"key\":\"b\",\"type\":\"select\","
           "\"lbl\":\"B\",\"opts\":[\"x\",\"y\"]},{\"key\":\"c\",\"type\":\"num\",\"lbl\":\"C\"},{\"key\":\"d\","
           "\"type\":\"text\",\"lbl\":\"D\"}]}";
  });
}

// The generators of the two sync rows write this same id as `profile_id` into their records.
// Change it here and there together, as the records are also stored and asked for under this
// account.
constexpr std::string_view kAccount = "acct1";

// The iwencai settings of a data folder whose service is the reply peer.
void use_iwencai_peer(GrowthContext& context) {
  // The settings are a file in the row's own data folder, so each run writes them before its
  // query. They only name the peer's address; the run sets the peer's answer separately with
  // `serving`.
  context.put(market::iwencai_key_path(context.data()),
              "IWENCAI_API_KEY=growth-key\nIWENCAI_BASE_URL=" + reply_peer().base_url() + "\n");
}

// The request is small and fixed, so in the rows that use it only the service's reply grows.
std::string iwencai_request() { return R"({"query":"涨停 股票","page":"1","limit":"10"})"; }

// The probe's outside facilities for one run: every target resolves to the
// loopback address and connects at once; the options before it are put back.
GrowthOutcome run_netprobe(const std::string& body) {
  // The options are shared by the whole process and reached through a reference. `kept` has to be
  // a real copy, taken before the first change, or putting it back at the end would restore
  // nothing.
  diagnostics::NetprobeOptions& options = diagnostics::netprobe_options();
  const diagnostics::NetprobeOptions kept = options;
  options.resolve = [](const std::string&, uint16_t, std::chrono::milliseconds) {
    return std::vector<std::string>{"127.0.0.1"};
  };
  options.connect = [](const std::string&, uint16_t, std::chrono::milliseconds) {
    return diagnostics::ConnectOutcome::kConnected;
  };
  // No waiting between attempts, so the time measured comes from reading the body and not from
  // pauses.
  options.pause = std::chrono::milliseconds(0);
  options.default_route = [] { return std::optional<std::string>("eth0"); };
  // The probe's window also outlives a single call. It is cleared before the run so that earlier
  // runs can't affect this one, and again afterwards so that this run leaves nothing for the next.
  diagnostics::reset_netprobe_window();
  const http::Headers headers;  // the coroutine holds them by reference
  const nlohmann::json reply = run_task([&] { return diagnostics::netprobe_reply(headers, 8123, body); });
  diagnostics::reset_netprobe_window();
  options = kept;
  // A reply without an `ok` member counts as refused.
  return outcome(reply.value("ok", false));
}

}  // namespace

// Appends to the caller's table and leaves the rows already there. A row names its reader and
// source file, then gives a size, a generator and a run. The generated text is all that passes
// from generator to run, which is why releases are packed with their artifacts into one string and
// bar counts are looked up by object size.
void add_more_b_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"web authority calendar text, many closed dates", "read_calendar_asset",
                  "client-market-executor/src/derive/rule_assets.cpp", 20000, calendar_text,
                  [](GrowthContext&, const std::string& in) { return outcome(cme::read_calendar_asset(in).has_value()); }});
  // Key and signature file are each encoded in base64 once more as a whole, on top of the base64
  // inside their lines. The long comment thus lies within the outer layer, and the reader must
  // decode all of it to reach the key's line.
  rows.push_back({"update public key file, long comment (update_signature_verify)", "read_public_key",
                  "src/update_platform/update_signature.cpp", 100000,
                  [](std::size_t n) { return base64_of(public_key_file(long_comment(n))); },
                  [](GrowthContext&, const std::string& in) {
                    // The signature is a valid one for this package with a short comment, so
                    // whether the run accepts depends on the key text alone.
                    const std::string signature = base64_of(signature_file(kPackage, "timestamp:1"));
                    return outcome(update::update_signature_verify(kPackage, signature, in).has_value());
                  }});
  // The mirror of the row before: here the key is short and the signature file grows. The long
  // comment is part of the message under the global signature, so the verifier must handle it
  // twice, as text and as signed bytes.
  rows.push_back({"update signature file, long trusted comment (update_signature_verify)", "read_signature",
                  "src/update_platform/update_signature.cpp", 100000,
                  [](std::size_t n) { return base64_of(signature_file(kPackage, long_comment(n))); },
                  [](GrowthContext&, const std::string& in) {
                    const std::string key = base64_of(public_key_file("minisign public key"));
                    return outcome(update::update_signature_verify(kPackage, in, key).has_value());
                  }});
  rows.push_back({"stock logo cache file, large (stock_logo_handler)", "read_logo_file",
                  "src/backend/market_data/market_logos.cpp", 200000,
                  [](std::size_t n) {
                    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
                    while (svg.size() < n) svg += "<path d=\"M0 0L10 10\"/>";
                    return svg + "</svg>";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The file's name is the symbol asked for below plus ".svg"; with another name
                    // the handler would not find it. `cache_only` is set so that the answer is to
                    // come from this folder.
                    context.put(context.data() / "runtime" / "stock_logo_cache" / "600000.svg", in);
                    market::StockLogoQuery query;
                    query.cache_only = 1;
                    const std::string symbol = "600000";  // the coroutine holds it by reference
                    const http::Response r =
                        run_task([&] { return market::stock_logo_handler(context.state(), symbol, query); });
                    // The length is compared as well, since a status of 200 alone would also fit a
                    // shortened file or some other picture.
                    return outcome(r.status == 200 && r.body.size() == in.size());
                  }});
  rows.push_back({"journal review schema file, many groups", "load_review_schema",
                  "src/backend/backtest/review_forms.cpp", 5000, review_schema,
                  [](GrowthContext& context, const std::string& in) {
                    // The file has to be in place before the load, under the name the loader looks
                    // for in the backtest folder. The check for an array matches the generator,
                    // whose top level is the list of groups.
                    context.put(backtest::backtest_dir(context.state()) / "review_schema.json", in);
                    const auto schema = backtest::load_review_schema(context.state());
                    return outcome(schema && schema->is_array());
                  }});
  rows.push_back({"sync baseline record, large envelope (pending_sync_read)", "read_baseline_record",
                  "src/backend/cloud_sync/pending_sync.cpp", 8000,
                  [](std::size_t n) {
                    return "{\"schema_version\":1,\"profile_id\":\"acct1\",\"bucket\":\"orv_settings\",\"version\":3,"
                           "\"envelope\":" +
                           mixed_json(n) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    namespace cs = cloud_sync;
                    { auto made = cs::open_durable_state_lock(context.data(), "sync"); }
                    (void)cs::ensure_pending_profile_dirs(context.data(), kAccount);
                    // The record goes in through the backend's own writer, after the lock was
                    // opened and the profile's folders were made. The lock's block ends at once,
                    // so this function no longer holds it when the record is read. Without a
                    // written record there would be nothing to read, so a failure ends the run.
                    if (!cs::write_account_state_file(cs::baseline_file_path(context.data(), kAccount, "orv_settings"), in))
                      return GrowthOutcome::kRefused;
                    // Account and bucket must match both the path written above and the members
                    // inside the record.
                    const http::Response r = cs::pending_sync_read(context.data(), cs::PendingSyncRoute::kGetBaseline,
                                                                   std::string(kAccount), "orv_settings", false);
                    return outcome(r.status == 200);
                  }});
  rows.push_back({"sync conflict record, large payloads (get_sync_conflict)", "load_conflict_record",
                  "src/backend/cloud_sync/sync_conflicts.cpp", 8000,
                  [](std::size_t n) {
                    // Each side gets half of n, so the whole record grows with n like a record
                    // with one payload would.
                    return "{\"bucket\":\"watchlist\",\"profile_id\":\"acct1\",\"saved_at\":1700000000,\"reason\":"
                           "\"cloud_newer\",\"local\":{\"profile_id\":\"acct1\",\"payload\":" +
                           mixed_json(n / 2) + "},\"cloud\":{\"version\":4,\"payload\":" + mixed_json(n / 2) + "}}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The id is built from the record's own bucket and `saved_at` value and is the
                    // file's name too. The lookup below uses the same string, so the three must
                    // agree.
                    const std::string id = "watchlist-1700000000.json";
                    context.put(cloud_sync::sync_conflicts_dir(context.data()) / id, in);
                    const http::Response r = cloud_sync::get_sync_conflict(context.state(), std::string(kAccount), id);
                    return outcome(r.status == 200);
                  }});
  rows.push_back({"page's telemetry upload body, many batches", "smoothness_batch_reply_for",
                  "src/backend/diagnostics/smoothness_telemetry.cpp", 150,
                  [](std::size_t n) {
                    return "{\"schema\":\"ov.smoothness.upload.v1\",\"batches\":" + json_list(n, [](std::size_t i) {
                             return "{\"seq\":" + std::to_string(i) + ",\"frames\":[16,17,33],\"route\":\"/chart\"}";
                           }) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // Outside a runtime no upload queue is made: a body that was taken
                    // is counted as dropped, never as refused.
                    RouteStatsTable table;
                    // The counter belongs to the process and keeps its value between runs, so the
                    // run compares it with its value from before the call and not with zero.
                    const std::uint64_t refused = diagnostics::smoothness_uploader_stats().rejected_invalid;
                    (void)diagnostics::smoothness_batch_reply_for(context.state(), http::Headers{}, in, table);
                    return outcome(diagnostics::smoothness_uploader_stats().rejected_invalid == refused);
                  }});
  rows.push_back({"network probe body, many members", "netprobe_reply", "src/backend/diagnostics/network_probe.cpp",
                  8000,
                  [](std::size_t n) {
                    // The host names are put under a domain from the probe's own list, so the
                    // targets fit what the probe knows. Six targets stay the same for every n;
                    // only `context` grows.
                    const std::string domain = diagnostics::netprobe_domains().front();
                    return "{\"targets\":" + json_list(6, [&](std::size_t i) {
                             return "{\"url\":\"https://h" + std::to_string(i) + "." + domain +
                                    "/\",\"label\":\"edge\",\"service\":\"cdn\"}";
                           }) + ",\"context\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) { return run_netprobe(in); }});
  rows.push_back({"iwencai request body, many members and a long query", "iwencai_query",
                  "src/backend/market/iwencai_query.cpp", 8000,
                  [](std::size_t n) {
                    // Two things grow here at once: the number of members the reader has to pass
                    // over and the length of the one string it wants, which comes after them.
                    return "{\"extra\":" + mixed_json(n) + ",\"query\":\"" + std::string(n, 'q') +
                           "\",\"page\":\"1\"}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    use_iwencai_peer(context);
                    // The service's answer is short and holds no rows, so the cost of the run lies
                    // in the page's request.
                    serving(R"({"datas":[],"code_count":0,"chunks_info":{}})");
                    const http::Response r = run_task([&] { return market::iwencai_query(context.state(), in); });
                    return outcome(r.status == 200);
                  }});
  rows.push_back({"iwencai reply, many rows (iwencai_query through the loopback peer)", "iwencai_query",
                  "src/backend/market/iwencai_query.cpp", 3000,
                  [](std::size_t n) {
                    // `code_count` is set to the real number of rows, so the reply agrees with
                    // itself for every n.
                    return "{\"datas\":" + json_list(n, [](std::size_t i) {
                             return "{\"股票代码\":\"" + stock_symbol(i) + "\",\"最新价\":" + std::to_string(i % 90) +
                                    ".5,\"涨跌幅\":\"1.2\"}";
                           }) + ",\"code_count\":" + std::to_string(n) + ",\"chunks_info\":{\"a\":[1,2]}}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    use_iwencai_peer(context);
                    serving(in);
                    const http::Response r =
                        run_task([&] { return market::iwencai_query(context.state(), iwencai_request()); });
                    return outcome(r.status == 200);
                  }});
  rows.push_back({"iwencai error reply, long detail (iwencai_query through the loopback peer)", "iwencai_error_message",
                  "src/backend/market/iwencai_query.cpp", 100000,
                  [](std::size_t n) {
                    // `message` holds only spaces, and the long detail stands in `msg`. The other
                    // members grow a hundred times slower, with 1000 for n = 100000, so the long
                    // string makes up most of the reply.
                    return "{\"message\":\"   \",\"msg\":" + long_json_string(n) + ",\"extra\":" + mixed_json(n / 100) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    use_iwencai_peer(context);
                    serving(in, 429);
                    const http::Response r =
                        run_task([&] { return market::iwencai_query(context.state(), iwencai_request()); });
                    // Here accepted means that the service's 429 reached the caller as 429. A
                    // reply that could not be read and was turned into another status would count
                    // as refused.
                    return outcome(r.status == 429);
                  }});
  rows.push_back({"telemetry service reply, large config (through the loopback peer)", "smoothness_upload_one",
                  "src/backend/diagnostics/smoothness_telemetry.cpp", 800,
                  [](std::size_t n) {
                    return "{\"ok\":true,\"config\":{\"sample_rate\":0.1},\"notes\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The peer's address is asked for after the answer has been set, and the
                    // upload goes to a path below it. The uploaded text is tiny, so only the reply
                    // grows.
                    const FakeHttpServer& peer = serving(in);
                    return outcome(diagnostics::smoothness_upload_one(R"({"schema":"ov.smoothness.ingest.v1"})",
                                                                      peer.base_url() + "/auth/telemetry/batch", "1.0.0")
                                       .has_value());
                  }});
  rows.push_back({"sidecar status answer for the diagnostics package, many members (curl to the loopback peer)",
                  "probe_sidecar_status", "src/backend/diagnostics/diagnostics_package.cpp", 800,
                  [](std::size_t n) { return "{\"ok\":true,\"workers\":" + mixed_json(n) + "}\r\n"; },
                  [](GrowthContext&, const std::string& in) {
                    const FakeHttpServer& peer = serving(in);
                    const nlohmann::json status = diagnostics::probe_sidecar_status(
                        static_cast<uint16_t>(peer.port()), "/__sidecar/status", diagnostics::DiagnosticsProbeOptions{});
                    // `ok` alone would only tell that an answer came. That `body_json` is an
                    // object shows the body was also parsed, with its closing line break.
                    return outcome(status.value("ok", false) && status["body_json"].is_object());
                  }});
  rows.push_back({"signed futures release, many instruments (verify_market_manifest)", "verify_manifest",
                  "client-market-executor/src/authority/manifest_verification.cpp", 400,
                  [](std::size_t n) {
                    // The manifest and its artifacts are packed into one text, because the
                    // verifier needs both and the run receives a single string.
                    const cme::testing::Release r = futures_release(n);
                    return packed_release(r.manifest, r.artifacts);
                  },
                  [](GrowthContext&, const std::string& in) {
                    const UnpackedRelease r = unpacked_release(in);
                    return outcome(
                        cme::verify_market_manifest(r.document, r.artifacts, release_signer().key_set(), std::nullopt)
                            .has_value());
                  }});
  rows.push_back({"web authority root with its artifacts, many instruments", "verify_web_authority",
                  "client-market-executor/src/authority/web_authority.cpp", 400,
                  [](std::size_t n) {
                    const cme::testing::Release r = futures_release(n);
                    cme::testing::WebReleaseBuilder builder(r);
                    std::vector<std::string> canonicals;
                    // The names come from the same helper by index, one for each of the release's
                    // n instruments, so every instrument in the release gets its metadata and that
                    // part grows with n as well.
                    for (std::size_t i = 0; i < n; ++i) canonicals.push_back(cme::testing::instrument_canonical(static_cast<int>(i)));
                    builder.set_metadata_for(canonicals);
                    const cme::testing::WebRelease w = builder.build(release_signer());
                    return packed_release(w.root_json, w.artifacts);
                  },
                  [](GrowthContext&, const std::string& in) {
                    const UnpackedRelease r = unpacked_release(in);
                    const cme::BucketSelection all;
                    // The result is kept in a variable because the stores must be reset before the
                    // run returns, whether verification succeeded or not. Rules left in these
                    // process-wide stores would be met by later runs.
                    const bool verified = cme::verify_web_authority(
                        cme::WebAuthorityInput{r.document, r.artifacts, release_signer().key_set(), all}).has_value();
                    cme::reset_rule_stores_for_testing();
                    return outcome(verified);
                  }, "parse_metadata"});
  rows.push_back({"back-adjustment authority, many rolls", "read_back_adjustment_authority",
                  "client-market-executor/src/back_adjustment/back_adjustment_authority.cpp", 256,
                  back_adjustment_document,
                  [](GrowthContext&, const std::string& in) {
                    // The document is read in two stages: first the plain JSON, then the
                    // authority's own rules. A text that is no JSON never reaches the second.
                    auto doc = cme::JsonDocument::parse(in, cme::JsonSource::kDocument);
                    if (!doc) return GrowthOutcome::kRefused;
                    const cme::JsonValue value = cme::read_back_adjustment_document(doc->root());
                    // Symbol and date repeat the document's `continuous` and
                    // `through_trading_date`, so the question asked lies just within what the
                    // document covers.
                    return outcome(cme::read_back_adjustment_authority(value, "future:XSGE:RB0", 20991231).has_value());
                  }});
  rows.push_back({"router's client derivation plan, a large base plan", "read_client_derivation_plan",
                  "src/backend/market_transport/client_derivation_plan_reader.cpp", 5000, client_derivation_plan,
                  [](GrowthContext&, const std::string& in) {
                    auto doc = cme::JsonDocument::parse(in, cme::JsonSource::kDocument);
                    // The parse result is tested first, so a text that is no JSON is refused
                    // without its root being touched.
                    return outcome(doc && market_transport::read_client_derivation_plan(doc->root()).has_value());
                  }});
  rows.push_back({"native storage reference body, many members (the route's body reader)", "native_storage_json_body",
                  "src/backend/routes/native_storage.cpp", 6000,
                  [](std::size_t n) {
                    return "{\"key\":\"chart-layout\",\"id\":null,\"revision\":\"r1\",\"value\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The body passes through the mounted route and not straight into the reader,
                    // so method, path and content type must suit the route as well for a status of
                    // 200.
                    const http::Response r =
                        page_post(context, mount_native_storage, "/api/local/native-storage/refs/anonymous", in);
                    return outcome(r.status == 200);
                  }});
  rows.push_back({"page's client log body, long message and many fields (the route)", "runtime_info_client_log",
                  "src/backend/routes/runtime_info.cpp", 8000,
                  [](std::size_t n) {
                    // The message takes n while the context gets only n / 20, thus 400 for n =
                    // 8000. This keeps the long string the larger part of the body.
                    return "{\"level\":\"warn\",\"message\":" + long_json_string(n) + ",\"context\":" +
                           mixed_json(n / 20) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const http::Response r = page_post(context, mount_runtime_information, "/client_log", in);
                    // Any success status is taken, since a log route may answer without a body.
                    return outcome(r.status >= 200 && r.status <= 299);
                  }});
  rows.push_back({"update server reply, many platforms (run_update_check through the loopback peer)",
                  "run_update_check", "src/backend/diagnostics/update_check.cpp", 5000,
                  update_manifest_text,
                  [](GrowthContext& context, const std::string& in) {
                    const FakeHttpServer& peer = serving(in);
                    ScopedEnv env;
                    // The environment is changed through `env`, which must stay in scope until the
                    // check has finished. Both spellings of the proxy exception are set, as
                    // programs differ in which one they read; without them a proxy set on the
                    // machine could get the loopback request.
                    env.set("ORVANTA_UPDATE_SOURCE_URL", peer.base_url() + "/update/latest.json");
                    env.set("NO_PROXY", "127.0.0.1").set("no_proxy", "127.0.0.1");
                    const nlohmann::json reply = run_task([&] { return diagnostics::run_update_check(context.state()); });
                    // The check reports its failure inside the reply, under `source`. A
                    // `last_error` that is missing, null or empty means the server's answer was
                    // taken; a text in it means it was refused.
                    const nlohmann::json source = reply.value("source", nlohmann::json::object());
                    const auto error = source.find("last_error");
                    return outcome(error == source.end() || error->is_null() ||
                                   (error->is_string() && error->get<std::string>().empty()));
                  }});
  rows.push_back({"page's log record the writer stamps, many members", "append_stamped",
                  "src/backend/core/background_logging.cpp", 150,
                  [](std::size_t n) {
                    return "{\"event\":\"page_log\",\"msg\":\"m\",\"fields\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // Parsing runs with exceptions off, so a broken text gives a discarded value
                    // instead of ending the whole table with an exception.
                    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
                    const std::string line = stamped_by_writer(record);
                    // The stamp's member name is searched in the written line, as the writer adds
                    // it and the record doesn't bring it. An empty line, from a record the writer
                    // didn't take, has none and is refused.
                    return outcome(line.find("\"log_writer_epoch_ms\":") != std::string::npos);
                  }});
  rows.push_back({"Hong Kong futures page request and the engine's reply, many members", "execute_job",
                  "src/hk_futures_runtime/hk_futures_runtime.cpp", 8000,
                  [](std::size_t n) {
                    return "{\"operation\":\"source_session_release\",\"owner\":\"chart-1\",\"context\":" +
                           mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The engine's reply holds the request it was given: it grows with it.
                    hk::HkRuntimeHooks hooks;
                    // The request is put into the reply as raw JSON, not as a quoted string, so
                    // one input drives both directions. The opening `{"ok":true` is what the check
                    // at the end looks for.
                    hooks.execute = [](std::string_view request) {
                      return "{\"ok\":true,\"request\":" + std::string(request) + "}";
                    };
                    hooks.release_session = [](std::string_view) {};
                    hooks.log_line = [](std::string_view) {};
                    hk::HkFuturesPageRegistry registry(std::move(hooks));
                    // A page must have begun before a job can run for it, and the job has to give
                    // the same three ids. If the page can't begin, there is nothing to measure.
                    if (!registry.begin_page("main", "hk-1", "page-1")) return GrowthOutcome::kRefused;
                    const Result<std::string> reply = registry.execute_job("main", "hk-1", "page-1", in);
                    // The window's pages are released and retired after the job and before the
                    // registry is destroyed at the end of the run. The reply is already held in a
                    // variable, so this doesn't affect the check.
                    registry.retire(registry.release_pages_for_window("main", "closed"));
                    return outcome(reply && reply->starts_with("{\"ok\":true"));
                  }});
  rows.push_back({"market router's Hong Kong quote reply, many quotes (through the loopback peer)", "hk_quote_fetch",
                  "src/backend/market/hk_quote_fetch.cpp", 1500,
                  [](std::size_t n) {
                    // Every quote has its own symbol, and the price stays between 20000.5 and
                    // 20899.5, so the size of a quote hardly depends on its index.
                    return "{\"s\":\"ok\",\"d\":" + json_list(n, [](std::size_t i) {
                             return "{\"n\":\"HKEX:HSI" + std::to_string(i) + "\",\"s\":\"ok\",\"v\":{\"lp\":" +
                                    std::to_string(20000 + i % 900) + ".5,\"ch\":-12.5,\"volume\":" + std::to_string(i) +
                                    "}}";
                           }) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    serving(in);
                    // The peer's answer is set before the session is made, and the session stays
                    // in scope until the fetch has returned.
                    const RouterSession session(context.state());
                    const http::Response r = run_task([&] {
                      return market::hk_quote_fetch(context.state(), {"udf/quotes", "symbols", "HKEX:HSI0,HKEX:MHI0"});
                    });
                    // Only two symbols are asked for while the peer sends n quotes. Equal sizes
                    // show that the reply is handed on whole and not cut down to the question.
                    return outcome(r.status == 200 && r.body.size() == in.size());
                  }});
  rows.push_back({"market router's Hong Kong archive plan, a fallback of many members (through the loopback peer)",
                  "hk_cdn_history_fetch", "src/backend/remote_history/hk_cdn_archive.cpp", 8000,
                  [](std::size_t n) {
                    // With `fallback` set the router gives no archive plan to follow, so no
                    // history object has to be served and the reply itself is what grows.
                    return "{\"fallback\":true,\"reason\":\"archive_behind\",\"detail\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    serving(in);
                    const RouterSession session(context.state());
                    history::HistoryQuery query;
                    query.symbol = "future:HKEX:HSI0";
                    query.resolution = "1";
                    query.from = 1700000000;
                    query.to = 1700086400;
                    // The raw query repeats the fields above in their encoded form, with %3A for
                    // each colon, so both must be changed together. The two times span 86400
                    // seconds, one day.
                    query.raw_query = "symbol=future%3AHKEX%3AHSI0&resolution=1&from=1700000000&to=1700086400";
                    const Result<std::string> body = run_task([&] {
                      return remote::hk_cdn_history_fetch(context.state(), query, std::make_shared<std::atomic<bool>>(false));
                    });
                    // The fallback is expected to come back at its full length, so a shortened or
                    // rebuilt body counts as refused.
                    return outcome(body && body->size() == in.size());
                  }});
  rows.push_back({"CDN ordinary history object, many bars", "decode_ordinary_object",
                  "src/backend/remote_history/descriptor_decode.cpp", 5000,
                  [](std::size_t n) { return counted_history_object(n, false); },
                  [](GrowthContext&, const std::string& in) {
                    const std::optional<std::uint64_t> bars = bars_of(in);
                    // The count is the number of bars the generator really wrote, so the object
                    // keeps the promise the decoder is given.
                    return outcome(bars && remote::decode_ordinary_object(bytes_of(in), *bars).has_value());
                  }});
  rows.push_back({"CDN hot pack object, many bars of two periods", "decode_hot_pack_object",
                  "src/backend/remote_history/descriptor_decode.cpp", 5000,
                  [](std::size_t n) { return counted_history_object(n, true); },
                  [](GrowthContext&, const std::string& in) {
                    const std::optional<std::uint64_t> bars = bars_of(in);
                    if (!bars) return GrowthOutcome::kRefused;
                    remote::ObjectDescriptor d;
                    d.kind = "hot_pack";
                    d.rows = *bars;
                    // The halves follow the generator's split: 5001 bars give 2500 for "1" and
                    // 2501 for "5". Taking the second as the remainder makes the two add up to
                    // `rows` for odd counts as well.
                    d.rows_by_period = {{"1", *bars / 2}, {"5", *bars - *bars / 2}};
                    d.requested_period = "1";
                    d.requested_period_rows = *bars / 2;
                    // Period "1" fills the first half, so its last bar has the index bars / 2 - 1.
                    // For 5000 bars that is 1700000000 + 60 * 2499 = 1700149940. At least two bars
                    // are needed, as one bar leaves this period without any.
                    d.expected_latest = 1700000000 + 60 * static_cast<std::int64_t>(*bars / 2 - 1);
                    return outcome(remote::decode_hot_pack_object(bytes_of(in), d).has_value());
                  }});
  rows.push_back({"feature package file, a section of many rows (read from the data folder)",
                  "read_feature_package_section", "src/backend/market_data/feature_package.cpp", 5000, feature_package,
                  [](GrowthContext& context, const std::string& in) {
                    // Folder and file name are the ones the reader looks up for this section, and
                    // the bytes are written as they are, already compressed.
                    context.put(context.data() / "runtime" / "tushare_feature_cache" / "market-hot-full.json.gz", in);
                    market::FeatureQuery query;
                    query.section = "hot";
                    query.limit = 0;
                    const http::Response r = run_task(
                        [&] { return market::read_feature_package_section(context.state(), query, "hot", "/market/hot"); });
                    // The generated package has no `client_cache`, so finding it shows that the
                    // reader built its answer and didn't only return a status.
                    return outcome(r.status == 200 && r.body.find("client_cache") != std::string::npos);
                  }});
  rows.push_back({"loopback peer reply, many chunks and header lines", "LoopbackClient::send",
                  "src/platform/loopback_client.cpp", 100000,
                  [](std::size_t n) {
                    std::string body;
                    while (body.size() < n) body += "{\"bar\":[1700000000,1.5,2.5,1,2,300]}\n";
                    return body;
                  },
                  [](GrowthContext&, const std::string& in) {
                    FakeHttpServer& peer = reply_peer();
                    // The reply is moved into the handler, which the peer keeps and may call after
                    // this statement. A reference to a local here would tie the handler to this
                    // run's scope. The handler stays until another one is set.
                    peer.set_handler([reply = chunked_reply(in)](const FakeRequest&) { return reply; });
                    net::LoopbackClient client;
                    net::LoopbackRequest request;
                    request.port = static_cast<std::uint16_t>(peer.port());
                    request.target = "/market/bars";
                    const Result<net::LoopbackResponse> r = run_task([&] { return client.send(request); });
                    // The body is compared byte for byte, so a lost, doubled or misplaced chunk,
                    // or chunk marks left in the text, would count as refused even with a status
                    // of 200.
                    return outcome(r && r->status == 200 && r->body == in);
                  }});
}

}  // namespace orv::test
