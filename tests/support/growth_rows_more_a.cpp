// The growth table's rows of the page's command and script messages, the
// snapshot indexes and the data folder's own files (quote time, journal
// signals, rotation and limit files), replies read once fetched (the Pine
// upstream, the engine's Hong Kong plan) and the sidecar's replies as fetched
// over loopback from a fake sidecar started once for all of them.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/account/account_keychain.hpp"
#include "backend/account/account_network.hpp"
#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/pending_sync.hpp"
#include "backend/backtest/journal_stats.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_sources.hpp"
#include "backend/indicators/intraday_fetch.hpp"
#include "backend/indicators/native_indicators.hpp"
#include "backend/indicators/pine_proxy.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "backend/sectors/market_panorama.hpp"
#include "backend/tdx_universe/etf_history_gate.hpp"
#include "backend/tdx_universe/exchange_etf_lists.hpp"
#include "backend/user_data/watchlist_store.hpp"
#include "desktop/shell_commands.hpp"
#include "desktop/sidecar_launch.hpp"
#include "platform/fake_window_shell.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/outbound_http.hpp"
#include "platform/secret_store.hpp"
#include "support/fake_http_server.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"
#include "support/market_fixtures.hpp"
#include "support/run_task.hpp"

namespace orv::test {

namespace {

using nlohmann::json;

GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// A JSON string of about `n` bytes that stays a plain URL once decoded.
std::string long_url(std::size_t n) {
  // The loop adds ten bytes at a time until the text, opening quote included, reaches n, and then
  // closes the quote. With the 29 bytes it starts from, n = 100 stops at 109 and returns 110
  // bytes. A smaller n than 29 still returns the whole start.
  std::string out = "\"https://example.com/chart?q=";
  while (out.size() < n) out += "a%2Fb-c_d.";
  return out + "\"";
}

// One row of a market cache list: its code under one of the key names and a few numbers.
std::string cache_row(std::size_t i) {
  // The key name changes from row to row, and since 5000 is not a multiple of 3, a repeated code
  // comes back under a different name: row 1 gives 600001 as stock_code, row 5001 gives it as
  // symbol.
  static constexpr const char* kKeys[] = {"symbol", "stock_code", "code"};
  // Repeated codes: a later row of the same code replaces the earlier one.
  const std::string code = std::to_string(600000 + i % 5000);
  // The values are written into the JSON unescaped, which holds as long as codes and names contain
  // no quotes. Row 7 has a float_share of 1007.5.
  return std::string("{\"") + kKeys[i % 3] + "\":\"" + code + "\",\"name\":\"股票" + std::to_string(i) +
         "\",\"float_share\":" + std::to_string(1000 + i) + ".5,\"pe\":12.5,\"industry\":\"银行\"}";
}

// `n` daily bars as columns.
std::string daily_bar_columns(std::size_t n) { return bar_columns(n, 10, 86400); }

// `n` bar objects {"t":..,"o":..,"h":..,"l":..,"c":..,"v":..,"a":..}.
std::string bar_objects(std::size_t n) {
  // Each bar is flat, with one price for open, high, low and close, so high is never below low.
  // Bar 14 has t 1700000840, price 11.5, volume 114 and amount 1014.
  return json_list(n, [](std::size_t i) {
    const std::string p = std::to_string(10 + i % 13) + ".5";
    return "{\"t\":" + std::to_string(1700000000 + 60 * i) + ",\"o\":" + p + ",\"h\":" + p + ",\"l\":" + p +
           ",\"c\":" + p + ",\"v\":" + std::to_string(100 + i) + ",\"a\":" + std::to_string(1000 + i) + "}";
  });
}

// A key-chain holding one secret under every key (the record a row reads).
class OneSecretStore final : public SecretStore {
 public:
  explicit OneSecretStore(std::string secret) : secret_(std::move(secret)) {}
  Result<void> open() override { return {}; }
  // Ignores the key and returns a copy, so the stored record stays available for another read.
  Result<std::optional<std::string>> read(const SecretKey&) override { return std::optional<std::string>(secret_); }
  // Replaces the one secret whatever the key, so a write under one key is seen by a later read
  // under any other.
  Result<void> write(const SecretKey&, std::string_view secret, std::string_view) override {
    secret_ = std::string(secret);
    return {};
  }
  // Answers true and leaves secret_ as it is, so a read after an erase still finds the record.
  Result<bool> erase(const SecretKey&) override { return true; }

 private:
  std::string secret_;
};

// The rows share one context with the rest of the table: what a row sets in
// the state and puts in the data folder goes when the row's run ends.
template <class T>
class KeepValue {
 public:
  // Copies the value as it is now, so the guard must be made before the row changes the value, and
  // the value must outlive the guard.
  explicit KeepValue(T& value) : value_(value), old_(value) {}
  // Runs on every way out of the runner, an early return included, so the next row finds the old
  // value.
  ~KeepValue() { value_ = std::move(old_); }
  // A copied guard would write the old value back a second time, possibly over a newer one.
  KeepValue(const KeepValue&) = delete;
  KeepValue& operator=(const KeepValue&) = delete;

 private:
  T& value_;
  T old_;
};

// Deletes a file, or a folder with all it holds, when the scope ends. Runners make it before they
// write, so a write that fails halfway is cleaned up as well.
class RemovedAfter {
 public:
  explicit RemovedAfter(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAfter() {
    // The error_code form keeps a failed removal from throwing out of the destructor. A path that
    // was never created is no error either.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The end of a copy would delete the path while the first guard's scope still uses it.
  RemovedAfter(const RemovedAfter&) = delete;
  RemovedAfter& operator=(const RemovedAfter&) = delete;

 private:
  std::filesystem::path path_;
};

// The fake sidecar the fetch rows share: it answers every request with the
// body the row set last, or with the body of the first of `by_target` whose
// text the request's target holds. Started on first use, it serves until the
// process ends.
class SidecarBody {
 public:
  using Bodies = std::vector<std::pair<std::string, std::string>>;
  static SidecarBody& get() {
    // The static is set up once even if two threads ask at the same time. The object is leaked on
    // purpose: the server's handler uses its mutex and bodies, which must not be destroyed at exit
    // while a request may still come in.
    static SidecarBody* body = new SidecarBody;  // never destroyed: serves to the end
    return *body;
  }
  // Serves `body` (and `by_target`) from now on; returns the port.
  uint16_t serve(std::string body, Bodies by_target = {}) {
    // Both bodies change under one lock, so a request never sees the body of one row with the
    // target list of another. The replies are shared by the whole process, so a row must finish
    // its requests before the next row calls serve.
    std::lock_guard lock(mutex_);
    body_ = std::make_shared<const std::string>(std::move(body));
    // Replaced on each call, also when the caller passes no list, so the targets of an earlier row
    // can't answer for a later one.
    by_target_ = std::make_shared<const Bodies>(std::move(by_target));
    return static_cast<uint16_t>(server_.port());
  }

 private:
  // The handler captures this and reads the other members, so they have to exist before the server
  // can take a request. That holds because server_ is declared last; keep it there.
  SidecarBody()
      : server_([this](const FakeRequest& request) {
          FakeReply reply;
          {
            std::lock_guard lock(mutex_);
            // The general body is copied in first and stands unless a target below matches.
            reply.body = *body_;
            for (const auto& [part, body] : *by_target_)
              if (request.target.find(part) != std::string::npos) {
                // The first match in list order wins, so a longer, more exact target part has to
                // come before a shorter one that it contains.
                reply.body = body;
                break;
              }
          }
          reply.headers = {{"Content-Type", "application/json"}};
          return reply;
        }) {}
  std::mutex mutex_;
  // Starts as an empty object so that a request arriving before the first serve has a body to copy
  // instead of a null pointer.
  std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>("{}");
  std::shared_ptr<const Bodies> by_target_ = std::make_shared<const Bodies>();
  FakeHttpServer server_;
};

// A fund code of the SH list, distinct for each i below 18000.
std::string sh_fund_code(std::size_t i) {
  // Eighteen prefixes of a thousand codes each give the 18000 distinct codes; callers cap n at
  // that number, which must change along with this list.
  static constexpr const char* kPrefixes[] = {"510", "511", "512", "513", "515", "516", "517", "518", "526",
                                              "530", "551", "560", "561", "562", "563", "581", "587", "588"};
  // Adding 1000 and dropping the first digit pads to three digits. For i = 2007 that is 1007, then
  // "007", and the prefix at index 2 makes it 512007. At i = 18000 the codes start over with
  // 510000.
  const std::string low = std::to_string(1000 + i % 1000).substr(1);
  return kPrefixes[(i / 1000) % std::size(kPrefixes)] + low;
}

// A page of the SSE fund list: `count` funds from `code`, the list's total.
template <class Code>
std::string sse_fund_page(std::size_t count, std::size_t total, Code code) {
  // The total is passed apart from the count, so a page can announce a longer list than it holds.
  // The spaces around each name are part of the input.
  return "{\"pageHelp\":{\"total\":" + std::to_string(total) + "},\"result\":" +
         json_list(count, [&](std::size_t i) {
           return "{\"fundCode\":\"" + code(i) + "\",\"secNameFull\":\" ETF " + std::to_string(i) + " \"}";
         }) +
         "}";
}

}  // namespace

// A maker turns n into one text and its runner receives just that text, so whatever the runner
// must know about the size has to be read back from it, as the fund history row does with its
// checked count. Rows share the context and the fake sidecar, so each undoes what it sets.
void add_more_a_rows(std::vector<GrowthRow>& rows) {
  // The page's messages: the script message read one level deep, then the
  // command's arguments, each parameter parsing only its own member.
  rows.push_back({"page script message, long arguments", "read_page_message",
                  "src/platform/gtk/gtk_window_shell.cpp", 200000,
                  [](std::size_t n) {
                    // cmd and n both appear twice, with the long arguments between the two. For n
                    // = 200000 that is 5000 argument members and a second cmd of about 50000
                    // bytes.
                    return "{\"n\":\"nonce-1\",\"cmd\":\"open_external_url\",\"args\":" +
                           json_members(n / 40, [](std::size_t i) { return long_json_string(20 + i % 7); }) +
                           ",\"cmd\":" + long_json_string(n / 4) + ",\"n\":\"nonce-2\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    const shell::PageMessage m = shell::read_page_message(in);
                    // Takes the later nonce as proof that the reader went on past the arguments to
                    // the end of the text, and asks for arguments longer than the two characters
                    // of an empty object.
                    return outcome(m.nonce == "nonce-2" && m.args.size() > 2);
                  }});
  rows.push_back({"page command arguments, many members and a long URL", "dispatch_desktop_command",
                  "src/desktop/shell_commands.cpp", 200000,
                  [](std::size_t n) {
                    // Members the command does not take, then "url" (the one it reads).
                    const std::string members =
                        json_members(n / 40, [](std::size_t i) { return "[" + std::to_string(i) + ",\"x\"]"; });
                    // Cuts the closing brace off the members and goes on with the url as the last
                    // one. The comma needs a member before it, so n has to be at least 40.
                    return members.substr(0, members.size() - 1) + ",\"url\":" + long_url(n / 2) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    shell::FakeWindowShell shell;
                    // Admits every caller and command, so a refusal in this row comes from the
                    // command or its arguments and not from the admission check.
                    shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> {
                      return {};
                    });
                    auto env = std::make_shared<DesktopCommandEnv>();
                    // Stands in for the system's opener and reports success, so running the row
                    // opens no browser.
                    env->opener = [](const std::string&) -> Result<void> { return {}; };
                    install_desktop_commands(shell, env);
                    const shell::CommandCaller caller{"main", "main", "http://127.0.0.1:9001/", false};
                    return outcome(shell.call(caller, "open_external_url", in).first);
                  },
                  // The arguments are read by the file's class Call, whose
                  // methods the inventory counts under `dump`, the last
                  // definition at the margin above it.
                  "dump"});

  // The snapshot's indexes of the data folder.
  rows.push_back({"market universe index, many rows with repeated codes", "decode_universe_index",
                  "src/backend/market_data/quote_snapshot.cpp", 20000,
                  [](std::size_t n) { return "{\"updated_at\":\"2025-12-01\",\"rows\":" + json_list(n, cache_row) + "}"; },
                  [](GrowthContext&, const std::string& in) {
                    auto index = market::decode_universe_index(in);
                    // An empty index counts as refused, so a decoder that skipped every row would
                    // not pass as having accepted the input.
                    return outcome(index.has_value() && !index->empty());
                  },
                  "decode_index"});
  // Takes the same rows as the universe index, but under "data" instead of "rows" and without an
  // update time.
  rows.push_back({"market fundamentals index, many rows", "decode_fundamentals_index",
                  "src/backend/market_data/quote_snapshot.cpp", 20000,
                  [](std::size_t n) { return "{\"data\":" + json_list(n, cache_row) + "}"; },
                  [](GrowthContext&, const std::string& in) {
                    auto index = market::decode_fundamentals_index(in);
                    return outcome(index.has_value() && !index->empty());
                  }});

  // Files of the data folder.
  rows.push_back({"seeded quote cache file, many rows before its quote time", "read_quote_ts",
                  "src/desktop/sidecar_launch.cpp", 20000,
                  [](std::size_t n) {
                    // The quote time follows all the rows, so a reader going through the text in
                    // order passes every row before finding it. The spaces around it are there for
                    // the runner's check, which expects the trimmed text.
                    return "{\"rows\":" + json_list(n, cache_row) + ",\"quote_ts\":\" 2025-12-01 15:00:00 \"}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.root() / "seed" / "quote_snapshot.json.gz";
                    // Guards the seed folder and not just the file, because the folder exists for
                    // this row alone.
                    const RemovedAfter seed(path.parent_path());
                    write_gz_file(path, in);
                    return outcome(read_quote_ts(path) == "2025-12-01 15:00:00");
                  }});
  // The index names side(n) closed signals of one batch, each a file of side(n)
  // trades: the input is the index, then one signal file a line.
  rows.push_back({"journal signal files, many signals of many trades", "backtest_stats",
                  "src/backend/backtest/journal_stats.cpp", 20000,
                  [](std::size_t n) {
                    // With side(n) signals of side(n) trades the number of trades is about n,
                    // while both the count of files and the size of each file grow.
                    const std::size_t s = side(n);
                    std::string out = json_list(s, [](std::size_t i) {
                      // The batch is the b1 that the runner asks for, so no signal is filtered out
                      // by its batch.
                      return "{\"batch_id\":\"b1\",\"signal_id\":\"s" + std::to_string(i) + "\",\"status\":\"已结束\"}";
                    });
                    for (std::size_t k = 0; k < s; ++k)
                      out += "\n{\"signal_id\":\"s" + std::to_string(k) + "\",\"trades\":" +
                             json_list(s, [](std::size_t i) {
                               // The cast to int comes before the subtraction because the unsigned
                               // i % 9 would wrap below 4. The text is then joined with ".5": i =
                               // 0 gives -4.5, i = 3 gives -1.5 and i = 4 gives 0.5, so wins and
                               // losses both occur.
                               return "{\"status\":\"已平仓\",\"pnl_pct\":" + std::to_string(static_cast<int>(i % 9) - 4) +
                                      ".5,\"r_multiple\":\"1.25\",\"hold_bars\":" + std::to_string(i % 30) + "}";
                             }) +
                             "}";
                    return out;
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto dir = context.data() / "backtest";
                    const RemovedAfter journal(dir);
                    // Splitting on newlines relies on the index and the signal texts holding none
                    // of their own. With no newline at all, the whole input becomes the index and
                    // the loop doesn't run.
                    std::size_t at = in.find('\n');
                    context.put(dir / "index.json", in.substr(0, at));
                    for (std::size_t k = 0; at != std::string::npos; ++k) {
                      // at is the newline before file k and end the one after it. For the last
                      // file end is npos; the length passed to substr is then far too large and is
                      // cut at the end of the text, and at = npos stops the loop.
                      const std::size_t end = in.find('\n', at + 1);
                      // Files are named by their place in the input, which matches the ids the
                      // maker wrote: the first line after the index is signal s0 and goes to
                      // bt_s0.json.
                      context.put(dir / ("bt_s" + std::to_string(k) + ".json"), in.substr(at + 1, end - at - 1));
                      at = end;
                    }
                    auto stats = backtest::backtest_stats(context.state(), std::string("b1"));
                    // A trade count above zero shows that signal files were read, since the index
                    // alone names no trades.
                    return outcome(stats.has_value() && stats->value("trade_count", 0) > 0);
                  },
                  "stats_read_file"});
  // The append reads the day's file and the quote time of its last entry.
  rows.push_back({"rotation file appended to, a last entry of many rows", "append_rotation_snapshot",
                  "src/backend/sectors/block_rotation.cpp", 20000,
                  [](std::size_t n) {
                    const std::string rows_json = json_list(n, [](std::size_t i) {
                      return "{\"block_id\":\"b" + std::to_string(i) + "\",\"change_pct\":1.5,\"rank\":" +
                             std::to_string(i + 1) + "}";
                    });
                    // The last entry keeps its quote time behind all n rows and gives it twice,
                    // 09:32 and then 09:33. The entry before it has no rows, so nearly all of the
                    // text belongs to the last one.
                    return "[{\"quote_ts\":\"09:31\",\"rows\":[]},{\"kind\":\"gn\",\"rows\":" + rows_json +
                           ",\"quote_ts\":\"09:32\",\"quote_ts\":\"09:33\"}]";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // One time point serves both the path and the append, so the two agree on the
                    // day even if midnight passes between the calls.
                    const auto now = std::chrono::system_clock::now();
                    const auto path = sectors::rotation_snapshot_path(context.data(), "ths", "gn", now);
                    const RemovedAfter day(path);
                    context.put(path, in);
                    sectors::RankedBlock block;
                    block.summary.block_id = "b1";
                    block.summary.block_name = "板块";
                    block.summary.change_pct = 2.5;
                    block.rank = 1;
                    const sectors::RankedBlock ranked[] = {block};
                    // The quote time 09:34 differs from every one already in the file, so the new
                    // entry can be told from the old ones. The view and the ranked array are
                    // locals and stay alive until the append has returned.
                    sectors::RotationRankingView view{"ths", "gn", "change_pct", "desc", "09:34", "m", 0, ranked};
                    sectors::append_rotation_snapshot(context.data(), view, now, "2025-12-01T09:34:00+08:00");
                    auto read = sectors::read_rotation_file(path);
                    // Looks at the last entry only, since the append should have put its own
                    // there. The quotes in the search make it match a whole JSON text.
                    return outcome(read.has_value() && !read->empty() &&
                                   read->back().find("\"09:34\"") != std::string::npos);
                  },
                  "rotation_entry_quote_ts"});
  // The limit package's sections as one document, read again for its error.
  rows.push_back({"limit package of the data folder, many rows of the latest day", "panorama_disk_limit_payload",
                  "src/backend/sectors/market_panorama.cpp", 20000,
                  [](std::size_t n) {
                    auto rows_of = [](std::size_t count) {
                      return json_list(count, [](std::size_t i) {
                        return "{\"trade_date\":\"20251201\",\"ts_code\":\"" + stock_symbol(i) +
                               "\",\"name\":\"股\",\"limit\":\"U\",\"pct_chg\":10.01}";
                      });
                    };
                    // The second section gets n - n / 2 rows so that an odd n loses none: 7 splits
                    // into 3 and 4.
                    return "{\"as_of_date\":\"2025-12-01\",\"sections\":{\"ths\":{\"rows\":" + rows_of(n / 2) +
                           "},\"dc\":" + rows_of(n - n / 2) + "}}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path =
                        context.data() / "runtime" / "tushare_feature_cache" / "market-limit-full.json.gz";
                    // Removes the package file alone; the folders above it stay.
                    const RemovedAfter package(path);
                    write_gz_file(path, in);
                    const sectors::PanoramaLimitPayload payload = sectors::panorama_disk_limit_payload(context.state());
                    // Just this one error counts as refused. The size check asks for more than
                    // half the input back, so a payload that dropped most of the rows doesn't
                    // pass.
                    return outcome(payload.error != "limit latest unavailable" && payload.json.size() > in.size() / 2);
                  }});
  // The refresh operation record of the key store.
  rows.push_back({"refresh operation record, long fingerprint and many members", "refresh_operation_id_now",
                  "src/backend/account/account_keychain.cpp", 200000,
                  [](std::size_t n) {
                    // The operation id comes last, after the many members and the long
                    // fingerprint, and is 64 characters long.
                    return "{\"x\":" + json_members(n / 40, [](std::size_t i) { return std::to_string(i); }) +
                           ",\"fingerprint\":" + long_json_string(n / 2) +
                           ",\"operation_id\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    OneSecretStore store(in);
                    // Asks with the short fingerprint "fp", which is not the long one in the
                    // record. The check that follows looks at the length of the id alone, so it
                    // doesn't tell the recorded id from another of 64 characters.
                    auto id = account::refresh_operation_id_now(store, "fp");
                    return outcome(id.has_value() && id->size() == 64);
                  }});
  // The page's legacy storage values on import: a string holding JSON.
  rows.push_back({"legacy storage value, a JSON text of many lists", "legacy_storage_value",
                  "src/backend/user_data/watchlist_store.cpp", 20000,
                  [](std::size_t n) {
                    const std::size_t s = side(n);
                    // Each list repeats the same side(n) symbols; only the list ids differ.
                    // Together the lists hold about n symbols.
                    return json_list(s, [s](std::size_t i) {
                      return "{\"id\":\"l" + std::to_string(i) + "\",\"name\":\"自选\",\"symbols\":" +
                             json_list(s, [](std::size_t k) { return "\"" + stock_symbol(k) + "\""; }) + "}";
                    });
                  },
                  [](GrowthContext&, const std::string& in) {
                    // json(in) wraps the text as one JSON string and doesn't parse it, which is
                    // the form a stored page value has. Passing json::parse(in) instead would hand
                    // over a list and skip the step this row is for.
                    auto value = user_data::legacy_storage_value(json(in));
                    return outcome(value.has_value() && value->is_array());
                  }});

  // Replies read once fetched.
  rows.push_back({"Pine upstream error reply, many members and a long code", "pine_upstream_response",
                  "src/backend/indicators/pine_proxy.cpp", 200000,
                  [](std::size_t n) {
                    // The error code stands behind both the extra members and the long message,
                    // inside detail, so it is the last thing in the text.
                    return "{\"extra\":" + json_members(n / 40, [](std::size_t i) { return std::to_string(i); }) +
                           ",\"detail\":{\"message\":" + long_json_string(n / 2) +
                           ",\"error\":\"pine_upstream_unavailable\"}}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The response is put together by hand, with a 503 status and a Retry-After
                    // header, so this row needs neither the network nor the fake sidecar.
                    net::HttpResponse response;
                    response.status = 503;
                    response.headers = {{"Retry-After", "7"}};
                    response.body = in;
                    auto read = indicators::pine_upstream_response(response);
                    // Accepted means that the reader chose the reply alternative of its result;
                    // any other alternative counts as refused.
                    return outcome(std::holds_alternative<indicators::PineReply>(read));
                  }});
  rows.push_back({"engine Hong Kong plan reply, many source members", "apply_hk_source_context",
                  "src/backend/market_transport/market_router_udf_history.cpp", 20000,
                  [](std::size_t n) {
                    // The members, then the ones the plan rewrites from.
                    const std::string members =
                        json_members(n, [](std::size_t i) { return "[" + std::to_string(i) + "]"; });
                    // The members lose their closing brace so that the fields the plan uses can
                    // follow in the same object; n must be at least 1 for the comma to be valid.
                    // The four braces at the end close target, source_context, value and the
                    // reply.
                    return "{\"ok\":true,\"value\":{\"source_context\":" + members.substr(0, members.size() - 1) +
                           ",\"from\":7,\"to\":9,\"countback\":42,\"target\":{\"resolution\":\"15\"}}}}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The order matters to the check below, which finds the resolution by its
                    // index 1. Each starting value differs from the plan's, such as 30 against 15,
                    // so a rewrite shows.
                    remote::FuturesHistoryQuery pairs = {{"symbol", "s"}, {"resolution", "30"}, {"from", "1"},
                                                         {"to", "2"},     {"countback", "3"},   {"session", "day"}};
                    auto st = market_transport::apply_hk_source_context(in, pairs);
                    // The query is changed in place, so the runner looks at its own pairs and not
                    // only at the returned result.
                    return outcome(st.has_value() && pairs[1].second == "15");
                  }});

  // The sidecar's replies as fetched, over loopback from the fake sidecar.
  rows.push_back({"sidecar intraday reply as fetched, many points", "fetch_sidecar_json",
                  "src/backend/indicators/intraday_fetch.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"s\":\"ok\",\"points\":" + bar_objects(n) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The port is passed straight to the fetch, so nothing in the shared state has
                    // to change or be put back.
                    const uint16_t port = SidecarBody::get().serve(in);
                    AppState& state = context.state();
                    auto fetched = run_task([&] {
                      return indicators::fetch_sidecar_json(state, port, "/intraday/timeline?date=2024-05-07");
                    });
                    // The status alone could come with an unread body; the "s" member shows that
                    // the payload was parsed.
                    return outcome(fetched.status == 200 && fetched.payload.value("s", "") == "ok");
                  }});
  rows.push_back({"sidecar capabilities reply as fetched, many bars", "fetch_source_capabilities",
                  "src/backend/indicators/intraday_fetch.cpp", 20000,
                  [](std::size_t n) {
                    // The bars sit two levels down, under detail and native_history_bars, with the
                    // status text before them.
                    return "{\"s\":\"ok\",\"detail\":{\"native_history_bars\":" + bar_objects(n) + "}}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    AppState& state = context.state();
                    // Has to come before the next line, or the guard would keep the fake's port
                    // and leave it set for the rest of the table.
                    const KeepValue keep(state.runtime.python_fallback_port);
                    state.runtime.python_fallback_port = SidecarBody::get().serve(in);
                    // The range from 1700000000 to 1800000000 holds every bar the maker writes for
                    // up to 1666667 bars, as they start at its lower end and are 60 seconds apart.
                    const indicators::SourceCapabilitiesQuery query{"000001", "1", 1700000000, 1800000000, 360};
                    auto bars = run_task([&] { return indicators::fetch_source_capabilities(state, query); });
                    return outcome(bars.has_value() && !bars->empty());
                  }});
  // The bars come as columns a day apart, made by daily_bar_columns itself, and not as the objects
  // the other fetch rows use.
  rows.push_back({"local history reply as fetched, many bars", "fetch_local_history",
                  "src/backend/indicators/native_indicators.cpp", 20000, daily_bar_columns,
                  [](GrowthContext& context, const std::string& in) {
                    AppState& state = context.state();
                    const KeepValue keep(state.runtime.inproc_port);
                    // This fetch goes to the in-process server's port, so that is the one pointed
                    // at the fake and put back afterwards, not the fallback port.
                    state.runtime.inproc_port = SidecarBody::get().serve(in);
                    auto rows_read = run_task([&] {
                      return indicators::fetch_local_history(state, "000001", "1D", "qfq", 0, 5000);
                    });
                    return outcome(rows_read.has_value());
                  }});
  // The candidates are as many fund codes as the reply says it checked; every
  // other one has history.
  rows.push_back({"sidecar fund history answer as fetched, many funds", "gate_etfs_on_local_history",
                  "src/backend/tdx_universe/etf_history_gate.cpp", 1000,
                  [](std::size_t n) {
                    // Beyond 18000 the fund codes repeat, and the count of kept funds would no
                    // longer be half of the checked ones.
                    n = std::min<std::size_t>(n, 18000);
                    // Lists the funds with even numbers, n / 2 of them. For n = 5 these are funds
                    // 0 and 2; fund 4 is left out, which agrees with the count / 2 the runner
                    // expects.
                    return "{\"s\":\"ok\",\"checked\":" + std::to_string(n) + ",\"available\":" +
                           json_list(n / 2, [](std::size_t i) { return "\"" + sh_fund_code(2 * i) + "\""; }) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The searched text is ten characters long, so at lands on the first digit of
                    // the count, which ends at the next comma. The maker must keep "checked" in
                    // this spelling, with no space and another member after it.
                    const std::size_t at = in.find("\"checked\":") + 10;
                    const std::size_t count = std::stoul(in.substr(at, in.find(',', at) - at));
                    std::vector<tdx::TdxSecurityRow> funds;
                    // Builds the candidates with the same sh_fund_code the maker used, so the
                    // codes in the reply match them.
                    for (std::size_t i = 0; i < count; ++i) funds.push_back({sh_fund_code(i), "基金", "SH"});
                    auto holder = HttpClientHolder::create(fresh_client_builder);
                    if (!holder) return GrowthOutcome::kRefused;
                    tdx::EtfHistoryGateEnv env;
                    env.fund_symbols = []() -> Result<std::set<std::string>> { return std::set<std::string>{}; };
                    env.client = holder->get();
                    // The port goes into the local env, so there is no shared state to restore.
                    env.sidecar_port = SidecarBody::get().serve(in);
                    auto kept = run_task([&] { return tdx::gate_etfs_on_local_history(std::move(funds), true, env); });
                    // Asks for exactly half: keeping every fund, or none, counts as refused, so
                    // the row passes only when the answer's list was applied.
                    return outcome(kept.has_value() && kept->size() == count / 2);
                  }});
  rows.push_back({"account service reply as fetched, many members and long texts", "execute_account_request",
                  "src/backend/account/account_network.cpp", 200000,
                  [](std::size_t n) {
                    // Half of n goes into one long name and the rest into many small settings, so
                    // both long texts and many members grow.
                    return "{\"user\":{\"id\":\"u7\",\"name\":" + long_json_string(n / 2) + "},\"settings\":" +
                           json_members(n / 40, [](std::size_t i) { return "[" + std::to_string(i) + ",true]"; }) + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    AppState& state = context.state();
                    const KeepValue keep(state.endpoints.auth_api);
                    // The account service is set by its base address, not by a port, so the fake's
                    // port is built into one on loopback; the guard above puts the real endpoint
                    // back.
                    state.endpoints.auth_api = "http://127.0.0.1:" + std::to_string(SidecarBody::get().serve(in));
                    account::AccountRequest request;
                    request.path = "/account/profile";
                    request.bearer = "tok";
                    auto exchange = run_task([&] { return account::execute_account_request(state, request); });
                    // A status of 200 is not enough, since a body that could not be parsed is
                    // flagged by invalid_json.
                    return outcome(exchange.has_value() && exchange->status == 200 && !exchange->invalid_json);
                  }});
  // The exchange is the fake: the first page holds the row's funds, the second
  // as many more as the list has at the least (the list is refused below that).
  rows.push_back({"SSE fund list pages as fetched, many funds", "fetch_sse_etf_list",
                  "src/backend/tdx_universe/exchange_etf_lists.cpp", 1000,
                  [](std::size_t n) {
                    // Keeps the first page's codes distinct, as sh_fund_code repeats from 18000
                    // on.
                    n = std::min<std::size_t>(n, 18000);
                    // The total is larger than the funds on this page by the minimum, exactly what
                    // the second page holds, so the two pages add up to it.
                    return sse_fund_page(n, n + tdx::kSseEtfMinimum, sh_fund_code);
                  },
                  [](GrowthContext&, const std::string& in) {
                    auto holder = HttpClientHolder::create(fresh_client_builder);
                    if (!holder) return GrowthOutcome::kRefused;
                    // Uses the prefix 589, which sh_fund_code doesn't have, so no code of the
                    // second page repeats one of the first. Three digits keep them distinct for up
                    // to 1000 funds.
                    const std::string more = sse_fund_page(tdx::kSseEtfMinimum, 0, [](std::size_t i) {
                      return "589" + std::to_string(1000 + i).substr(1);
                    });
                    // Only a request whose target names page 2 gets the second page; every other
                    // request gets the row's input as its first page.
                    const uint16_t port = SidecarBody::get().serve(in, {{"pageHelp.pageNo=2", more}});
                    const std::string base = "http://127.0.0.1:" + std::to_string(port);
                    // All four sources point at the fake, so no request of this row leaves the
                    // machine.
                    const tdx::EtfListSources sources{base, base, base, base};
                    auto listings = run_task([&] { return tdx::fetch_sse_etf_list(**holder, sources); });
                    return outcome(listings.has_value());
                  },
                  "fetch_json_page"});
  // The health probe and the exchange both reach the fake sidecar.
  rows.push_back({"sidecar history exchange reply as fetched, many bars", "source_capabilities_request",
                  "src/backend/history/history_sources.cpp", 20000,
                  [](std::size_t n) {
                    // The native row count is the n of the bar list, so the two parts of the reply
                    // agree with each other.
                    return "{\"s\":\"ok\",\"request_class\":\"main_visible\",\"detail\":{\"native_history_bars\":" +
                           bar_objects(n) + "},\"pytdx\":{\"native_history_rows\":" + std::to_string(n) + "}}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    AppState& state = context.state();
                    const KeepValue keep(state.runtime.python_fallback_port);
                    // The fake gives the same body to every request, so the health probe gets the
                    // large reply as well, not just the exchange.
                    state.runtime.python_fallback_port = SidecarBody::get().serve(in);
                    const history::HistoryQuery query;
                    auto answer = run_task([&] {
                      return history::source_capabilities_request(state, query, "pytdx", false, {});
                    });
                    return outcome(answer.is_object() && answer.value("s", "") == "ok");
                  }});
  // A signed-in profile's pending record: its envelope of many members.
  rows.push_back({"page pending sync body, a large envelope", "pending_sync_request",
                  "src/backend/cloud_sync/pending_sync.cpp", 20000,
                  [](std::size_t n) {
                    // Only the envelope grows, with n / 8 passed to mixed_json. The profile and
                    // bucket are the same usr_a and notes that the runner passes beside the body.
                    return "{\"schema_version\":1,\"profile_id\":\"usr_a\",\"bucket\":\"notes\",\"envelope\":" +
                           mixed_json(n / 8) + ",\"base_version\":0,\"baseline\":null,\"expected_revision\":null}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    AppState& state = context.state();
                    // The expiry is an hour from now in seconds since the epoch. It is worked out
                    // on each run because a fixed time would pass one day and leave the session
                    // expired.
                    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count() +
                                         3600;
                    // The session must belong to usr_a, the profile the request is for. If it
                    // can't be stored, the row ends as refused before any record is written.
                    if (!account::store_account_session(state, {"tok", "usr_a", static_cast<uint64_t>(expires), false},
                                                        false))
                      return GrowthOutcome::kRefused;
                    // Removes the profile's whole folder of pending records, so a later run starts
                    // without a stored one. The session is not covered by this guard and is
                    // cleared by its own call once the reply is in.
                    const RemovedAfter records(cloud_sync::pending_profile_dir(context.data(), "usr_a"));
                    auto reply = run_task([&] {
                      return cloud_sync::pending_sync_request(state, cloud_sync::PendingSyncRoute::kPutPending, "usr_a",
                                                              "notes", in, false);
                    });
                    (void)account::clear_account_session(state);
                    return outcome(reply.status == 200);
                  },
                  "pending_body_checks"});
}

}  // namespace orv::test
