/*
 * Brings the local package files in line with a published manifest and installs them as one set.
 * Control runs from the retry loop into a single attempt, which asks for a grant URL for the
 * manifest and then for each outdated file, and holds verified downloads in memory. Disk writes
 * start after the last download has succeeded, and the old bytes read beforehand feed the
 * rollback. Failures travel as text whose leading word doubles as the error code, and the retry
 * decision reads that same text, so changing a prefix can change which errors are retried.
 */
#include "backend/market_packages/market_package_refresh.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

#include "backend/core/background_logging.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/state.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/http_status_text.hpp"
#include "platform/private_files.hpp"
#include "platform/time_format.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

std::unexpected<Error> attempt_error(std::string text) {
  // The code is the text up to the first colon or space: "manifest_json: bad" gives manifest_json,
  // and a text with neither is its own code. It is cut out before the text is moved into the
  // Error.
  std::string code = text.substr(0, text.find_first_of(": "));
  return std::unexpected(Error{std::move(code), std::move(text)});
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits of either case. Callers trim white space
// first, since a padded digest fails the length test.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool equal_ascii_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Status 408, 429, or 500 and above.
bool transient_status(std::uint16_t status) { return status == 408 || status == 429 || status >= 500; }

// "<digits>:..." with one optional "+" → the number; nothing otherwise.
std::optional<std::uint16_t> status_before_colon(std::string_view rest) {
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view part = rest.substr(0, colon);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint16_t value = 0;
  // from_chars accepts no plus sign, which is why one is removed above, and it reports 70000 as
  // out of range for 16 bits. Comparing end with the end of the part refuses half-read numbers:
  // "5a3" stops at the a.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// A GET's reply of at most `max_bytes`, or its failure with the status of a
// reply head that came before it (0 when none did: nothing was answered).
struct Download {
  // Starts as a failure, so a Download that was not filled in cannot pass for a reply.
  Result<net::HttpResponse> reply = fail("request_failed", "not sent");
  int head_status = 0;
};

Task<Download> http_get(HttpClientHolder& holder, const std::string& url, std::uint64_t max_bytes) {
  RequestBuilder request = shared_client_get(holder, url);
  request.request().max_body_bytes = max_bytes;
  net::TransferFailure failure;
  // The request writes through this pointer, so failure has to outlive send(); it sits in the
  // coroutine frame, as does d, which the lambda below fills by reference.
  request.request().failure_detail = &failure;
  Download d;
  co_await run_outbound([&] { d.reply = request.send(); });
  // Set on failure alone; with a whole reply callers take the status from the reply itself.
  if (!d.reply) d.head_status = failure.head_status;
  co_return d;
}

// Whether the local file at `path` already holds the item's bytes.
bool up_to_date(const std::filesystem::path& path, const MarketManifestItem& item) {
  auto local = read_data_file(path, item.bytes);
  // The length is compared before the digest is computed, so a file of another size costs no
  // hashing. An unreadable or absent file counts as outdated and is downloaded.
  if (!local || local->size() != item.bytes) return false;
  return equal_ascii_case(digest_sha256_hex(*local), trim_white_space(item.sha256));
}

// Grant, download and verification of one package file; the download or the
// per-file message.
Task<Result<std::string>> fetch_package_file(HttpClientHolder& holder, const MarketPackageRefreshEnv& env,
                                             std::string_view name, const std::string& key,
                                             const MarketManifestItem& item) {
  auto url = co_await market_grant_request(holder, env.auth_api, key, std::string(name), env.app_version);
  // The grant's own error is passed on unchanged, and the caller logs it as this file's failure.
  if (!url) co_return std::unexpected(url.error());
  // Longer than the listed size cannot match it; a listed size of 0 is refused below.
  const std::uint64_t max_bytes = item.bytes > 0 ? std::min<std::uint64_t>(item.bytes, kBulkFileReadCap)
                                                 : kBulkFileReadCap;
  Download download = co_await http_get(holder, *url, max_bytes);
  auto& reply = download.reply;
  const std::string n(name);
  // A reply cut off after its head still has a status here: a 404 whose body broke off gives 404
  // through head_status, while 0 means that no head arrived.
  const int status = reply ? reply->status : download.head_status;
  // A refusal is reported by its status, whether or not its body came whole.
  if (status >= 400 && status <= 599)
    co_return attempt_error(n + "_http: HTTP status " + http::status_with_reason(status));
  if (!reply) {
    const std::string kind = status != 0 ? "_body: " : "_fetch: ";
    // The transport's message may quote the granted URL, whose query can carry a signature, so it
    // goes through scrub_url before it becomes error text.
    co_return attempt_error(n + kind + scrub_url(reply.error().message, *url));
  }
  const std::string_view sha = trim_white_space(item.sha256);
  if (item.bytes == 0 || !is_sha256_hex(sha)) co_return attempt_error(n + "_integrity_invalid");
  // Size goes first because it gives the more telling message: 99 bytes for a listed 100 read
  // "expected=100 actual=99" rather than a bare digest mismatch.
  if (reply->body.size() != item.bytes)
    co_return attempt_error(n + "_size_mismatch expected=" + std::to_string(item.bytes) +
                            " actual=" + std::to_string(reply->body.size()));
  if (!equal_ascii_case(digest_sha256_hex(reply->body), sha)) co_return attempt_error(n + "_sha256_mismatch");
  co_return std::move(reply->body);
}

}  // namespace

MarketPackageRefreshEnv market_package_refresh_env(const AppState& state) {
  MarketPackageRefreshEnv env;
  env.app_data_dir = state.runtime.app_data_dir;
  env.auth_api = state.endpoints.auth_api;
  env.app_version = state.runtime.app_version;
  // The folders, and the log folder below, are copied into the hooks, so the env holds no
  // reference to state and can be used after this call returns.
  MarketDataFolders folders{state.runtime.app_data_dir, state.runtime.resource_dir};
  env.reload_catalog = [folders] { return reload_market_catalog(folders); };
  env.log = [log_dir = state.runtime.log_dir](std::string_view event, const json& fields) {
    market_package_refresh_log(log_dir, event, fields);
  };
  return env;
}

const std::array<std::string_view, 5>& required_market_package_files() {
  // Built once, on the first call. The views point into the package table's own names, and the
  // table must have at least five rows.
  static const std::array<std::string_view, 5> names = [] {
    std::array<std::string_view, 5> out;
    for (size_t i = 0; i < 5; ++i) out[i] = package_file_table()[i].file;
    return out;
  }();
  return names;
}

std::optional<std::uint16_t> parse_manifest_http_status(std::string_view error) {
  constexpr std::string_view kPrefix = "manifest_http_";
  if (!error.starts_with(kPrefix)) return std::nullopt;
  return status_before_colon(error.substr(kPrefix.size()));
}

bool is_transient_refresh_error(std::string_view error) {
  // Each prefix includes its colon, so it matches a whole code. A manifest that arrived but does
  // not parse ("manifest_json:") is absent here and ends the run, while "manifest_body:" is
  // retried.
  for (std::string_view prefix : {"http_client:", "manifest_fetch:", "manifest_body:", "market_grant_network:",
                                  "market_package_files_failed:", "market_package_promote_failed:",
                                  "market_catalog_reload_failed:"})
    if (error.starts_with(prefix)) return true;
  // A manifest status settles the answer here, so 404 gives false at once. A single file's 404
  // does not reach this test: the attempt reports it as "market_package_files_failed:", which is
  // retried.
  if (auto status = parse_manifest_http_status(error)) return transient_status(*status);
  constexpr std::string_view kGrant = "market_grant_http_";
  if (error.starts_with(kGrant))
    if (auto status = status_before_colon(error.substr(kGrant.size()))) return transient_status(*status);
  return false;
}

void market_package_refresh_log(const std::filesystem::path& log_dir, std::string_view event, const json& fields) {
  json record = json::object();
  record["event"] = std::string(event);
  record["ts"] = rfc3339_utc_now();
  if (fields.is_object())
    for (auto& [key, value] : fields.items()) record[key] = value;
  // Redaction comes after the merge, so that it covers the texts brought in by fields as well.
  redact_log_record(record, {});  // errors quote the replies of outside services
  (void)submit_runtime_log(shared_runtime_log_writer(), log_dir, "market_package_refresh.log", record);
}

Task<Result<void>> market_package_refresh(const MarketPackageRefreshEnv& env) {
  auto log = [&](std::string_view event, const json& fields) {
    // The hook may be unset, and calling an empty std::function throws.
    if (env.log) env.log(event, fields);
  };
  // 1. The attempt's own client with the per-request limit.
  auto make_builder = env.make_builder;
  auto holder = HttpClientHolder::create([make_builder] {
    net::ClientBuilder b = make_builder ? make_builder() : fresh_client_builder();
    // Set after the builder has run, so this limit replaces any total timeout the builder chose.
    b.total_timeout = kMarketPackageRequestLimit;
    return b;
  });
  if (!holder) co_return attempt_error("http_client: " + holder.error().message);

  // 2-3. The manifest through its grant.
  auto manifest_url = co_await market_grant_request(**holder, env.auth_api, "market/packages/manifest.json",
                                                    "manifest.json", env.app_version);
  if (!manifest_url) co_return std::unexpected(manifest_url.error());
  Download download = co_await http_get(**holder, *manifest_url, kJsonReplyCap);
  auto& reply = download.reply;
  // A head status of 0 means no answer came at all. With a head, the failure is judged by its
  // status below, so that a cut-off 404 is not retried as a network error.
  if (!reply && download.head_status == 0)
    co_return attempt_error("manifest_fetch: " + scrub_url(reply.error().message, *manifest_url));
  // A refusal whose body breaks off is still a refusal, its text taken as empty.
  const int status = reply ? reply->status : download.head_status;
  if (status < 200 || status > 299)
    co_return attempt_error("manifest_http_" + std::to_string(status) + ": " +
                            (reply ? leading_text(reply->body, 240) : std::string()));
  // The status is 2xx by now, so what failed is the body of an accepted reply.
  if (!reply) co_return attempt_error("manifest_body: " + scrub_url(reply.error().message, *manifest_url));
  auto manifest = parse_market_manifest(reply->body);
  if (!manifest) co_return attempt_error("manifest_json: " + manifest.error().message);

  // 4-5. Required items and the checks of the kept items.
  for (std::string_view name : {"market-universe.json.gz", "market-fundamentals.json.gz", "sector-metadata.json.gz"})
    if (!find_manifest_item(manifest->files, name))
      co_return attempt_error("manifest_required_file_missing: " + std::string(name));
  const auto& kept = required_market_package_files();
  std::set<std::string, std::less<>> seen;
  for (const auto& item : manifest->files) {
    // Names outside the package set are passed over before the checks, so their duplicates or zero
    // sizes do not stop the refresh.
    if (std::find(kept.begin(), kept.end(), item.file) == kept.end()) continue;
    if (!seen.insert(item.file).second) co_return attempt_error("manifest_file_duplicate: " + item.file);
    if (item.bytes == 0 || !is_sha256_hex(trim_white_space(item.sha256)))
      co_return attempt_error("manifest_integrity_invalid: " + item.file);
  }

  // 6. Every package file: skip, or grant, download, verify and stage.
  std::uint64_t staged = 0, skipped = 0, failed = 0;
  std::vector<StagedPackageFile> entries;
  for (const PackageFileRow& row : package_file_table()) {
    auto item = find_manifest_item(manifest->files, row.file);
    if (!item) {
      ++skipped;
      continue;
    }
    const std::string key = manifest_object_key(*manifest, *item);
    const std::filesystem::path path = package_file_path(env.app_data_dir, row);
    if (up_to_date(path, *item)) {
      ++skipped;
      continue;
    }
    auto content = co_await fetch_package_file(**holder, env, row.file, key, *item);
    // One failed file does not end the loop: the others are still tried, so each failure gets its
    // own log line. The staged bytes live in this attempt only, and a retry downloads them again.
    if (!content) {
      ++failed;
      log("market_package_file_refresh_failed",
          json{{"file", std::string(row.file)}, {"key", key}, {"error", content.error().message}});
      continue;
    }
    std::optional<std::string> previous;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an existing file and must
    // be readable as a backup. Where nothing exists, previous stays empty, which tells the
    // rollback that there was no file.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      auto old = read_data_file(path, kBulkFileReadCap);
      // Ends the attempt before anything is written, because without the old bytes a rollback
      // would be impossible. This text has no retried prefix, so the run ends too.
      if (!old) co_return attempt_error(std::string(row.file) + "_backup_read: " + old.error().message);
      previous = std::move(*old);
    }
    entries.push_back(StagedPackageFile{path, std::string(row.file), std::move(*content), std::move(previous)});
    ++staged;
  }
  if (failed > 0)
    co_return attempt_error("market_package_files_failed: failed=" + std::to_string(failed) +
                            " staged=" + std::to_string(staged) + " skipped=" + std::to_string(skipped));

  // 8. Promotion; a failed write puts the files already written back.
  for (size_t i = 0; i < entries.size(); ++i) {
    auto written = write_cache_file(entries[i].path, entries[i].content);
    if (written) continue;
    std::string text = "market_package_promote_failed: file=" + entries[i].file + " error=" + written.error().message;
    // Entry i failed to write and is left out: if the third write fails, i is 2 and entries 0 and
    // 1 are put back.
    std::vector<StagedPackageFile> done(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto restored = restore_package_files(done); !restored) text += "; rollback_failed=" + restored.error().message;
    co_return attempt_error(std::move(text));
  }

  // 9. The catalog reload decides whether the new files are acceptable. A data
  // folder without a universe file has no catalog to reload (only the TDX
  // reload writes the first one): the verified files stay, and no catalog
  // rows are counted.
  auto rows = env.reload_catalog ? env.reload_catalog() : Result<std::size_t>{0};
  if (!rows && no_catalog_installable_yet(rows.error())) rows = std::size_t{0};
  if (!rows) {
    std::string text = "market_catalog_reload_failed: " + rows.error().message;
    // The rollback's own failure is appended, so the text keeps its leading code and the error is
    // still retried.
    if (auto restored = restore_package_files(entries); !restored) text += "; rollback_failed: " + restored.error().message;
    co_return attempt_error(std::move(text));
  }

  log("market_package_refresh_ok", json{{"version", manifest->version},
                                        {"version_prefix", manifest->version_prefix},
                                        {"updated_at", manifest->updated_at},
                                        {"updated_files", staged},
                                        {"skipped_files", skipped},
                                        {"failed_files", 0},
                                        {"catalog_rows", *rows}});
  co_return Result<void>{};
}

// env is taken by value, so the coroutine owns it across the pauses; clock is a reference and must
// outlive the run.
Task<void> market_package_refresh_run(MarketPackageRefreshEnv env, TaskClock& clock) {
  for (int attempt = 1; attempt <= kMarketPackageMaxAttempts; ++attempt) {
    auto outcome = co_await market_package_refresh(env);
    if (outcome) co_return;
    const std::string& error = outcome.error().message;
    // The twelfth failure takes the branch below even if transient, so a run pauses at most 11
    // times.
    if (is_transient_refresh_error(error) && attempt < kMarketPackageMaxAttempts) {
      if (env.log)
        env.log("market_package_refresh_deferred",
                json{{"attempt", attempt}, {"error", error}, {"retry_after_seconds", kMarketPackageRetryAfter.count()}});
      co_await clock.sleep_for(kMarketPackageRetryAfter);
      continue;
    }
    if (env.log) env.log("market_package_refresh_failed", json{{"attempt", attempt}, {"error", error}});
    co_return;
  }
}

}  // namespace orv::market
