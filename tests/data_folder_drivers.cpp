// The data folder harness's drivers: for each entry of the data folder's
// table, the name it plants, a document its reader accepts, and the entry's
// own route or task that reads the file and writes it.
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "data_folder_harness.hpp"
#include "platform/private_files.hpp"
#include "support/deep_json.hpp"

namespace orv::test::harness {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The service is built with this token and Service::call sends it in a header with each request,
// so both sides have to use the same constant.
constexpr const char* kToken = "ZGF0YS1mb2xkZXItaGFybmVzcy10b2tlbi0xMjM0NTY";
}  // namespace

// Maps a table entry's root to the scratch folder that stands for it. The result is a reference,
// so a caller that needs the path after the Folders object is gone has to copy it.
const fs::path& Folders::root(data_folder::Root root) const {
  switch (root) {
    case data_folder::Root::data: return data.path();
    case data_folder::Root::logs: return logs.path();
    case data_folder::Root::web_data: return web_data.path();
    case data_folder::Root::web_cache: return web_cache.path();
  }
  // Reached only for a value that none of the cases names; the function still has to return a
  // reference, so it gives the data folder.
  return data.path();
}

// Starts a fake sidecar, then the real router on a loopback port. The sidecar is a member built
// before the body runs, so its port is known when the server asks for its router. The router
// factory captures this, so the Service must stay at one address while the server lives.
Service::Service(const Folders& folders)
    : data_(folders.data.path()),
      logs_(folders.logs.path()),
      web_data_(folders.web_data.path()),
      web_cache_(folders.web_cache.path()),
      sidecar_([](const FakeRequest&) {
        // Whatever the request, the sidecar answers 200 with an empty JSON object, so a route that
        // forwards to it gets an answer without a real backend.
        return FakeReply{200, "", {{"Content-Type", "application/json"}}, "{}"};
      }) {
  // The router is built inside the callback because the service's inputs need the port, which is
  // known only once the server has one.
  server_ = std::make_unique<LoopbackServer>([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
    auto in = history::testing::history_service_inputs(port, kToken, logs_, data_,
                                                       static_cast<std::uint16_t>(sidecar_.port()));
    // The state is kept as well as handed to the router, so that sign_in can change the session
    // the routes work with without going through a route.
    state_ = make_app_state(std::move(in));
    return build_router(state_);
  });
}

// An empty id stores a session with an empty token, an empty id and a zero in the third field,
// which is how signed_in signs out again. The result is dropped, so a session that could not be
// stored shows only in the replies that follow.
void Service::sign_in(std::string_view account_id) {
  const account::NewAccountSession session{account_id.empty() ? "" : "harness-access", std::string(account_id),
                                           account_id.empty() ? std::uint64_t{0} : std::uint64_t{4102444800}, false};
  (void)account::store_account_session(*state_, session, false);
}

Service::~Service() = default;

std::uint16_t Service::port() const { return server_->port(); }

// The header list is taken by value, so the token and content type are added to a copy and the
// caller's list stays as it was. A target that needs no body passes an empty one and gets no
// content type.
HttpReply Service::call(std::string_view method, std::string_view target, std::string_view body,
                        HeaderList headers) {
  headers.emplace_back("x-ov-local-auth", kToken);
  // Any body counts as JSON here, even the bare marker that the large_values rows send.
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  // A new client for each call, so one request never depends on a connection that an earlier one
  // left behind.
  HttpTestClient client(server_->port());
  return client.request(method, target, headers, body);
}

// A status of 0 stands for a request that got no HTTP answer; any other status, an error included,
// counts as answered.
Seen seen_of(const HttpReply& reply) { return Seen{reply.status != 0, reply.status, reply.body}; }

// Runs a task that may hang, such as a read waiting on what was planted, without hanging the
// caller. On a timeout the thread is left running, so whatever the task refers to must outlive it
// and not just this call.
Seen run_bounded(std::function<Seen()> task, int bound_ms) {
  // The promise is shared with the thread: if the task ends after the bound, it still sets its
  // value in live memory, where nobody reads it.
  auto done = std::make_shared<std::promise<Seen>>();
  auto result = done->get_future();
  // Detached, because joining would wait for the very task the bound is there to cut off. An
  // exception that leaves the task would end the whole program, so tasks have to report failure
  // through their Seen.
  std::thread([task = std::move(task), done] { done->set_value(task()); }).detach();
  // A default Seen is the answer for a task that ran out of time.
  if (result.wait_for(std::chrono::milliseconds(bound_ms)) != std::future_status::ready) return Seen{};
  return result.get();
}

namespace {

// `text` with each "{m}" replaced by `marker`.
std::string fill(std::string_view text, std::string_view marker) {
  // The marker is copied in as it is, with no JSON or URL escaping, so it must be valid in both
  // places. With marker x, {"state":{"m":"{m}"}} becomes {"state":{"m":"x"}}: the brace before the
  // key is followed by a quote and does not match. Inserted text is not scanned again.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Near the end substr gives back fewer than three characters, which cannot match, so the tail
    // is copied one character at a time.
    if (text.substr(i, 3) == "{m}") {
      out += marker;
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A driver that works its entry through routes of the service: GET `read`
// reads the file; `write_method` `write_target` with `write_body` ("{m}"
// stands for the marker in both) writes it; `back` (default `read`) reads
// it back. `deep`, when set, is a document with "{d}" where `deep_levels`
// levels already stand around the nesting it holds.
struct RouteDriver {
  // The name as the data folder's table has it, wildcards included; the next field is one concrete
  // path that fits it, such as notes.corrupt-1.json for notes.corrupt-*.json.
  std::string_view pattern;
  std::string_view relative;
  // Also compared with the list of strict reads in route_driver, so changing a row's read target
  // can change the header it is sent with.
  std::string_view read;
  // Empty for an entry that no route here writes; its driver then has no write step.
  std::string_view write_method;
  std::string_view write_target;
  std::string_view write_body;
  std::string_view back = {};
  std::string_view deep = {};
  // Counts the objects and arrays open at the "{d}". In {"notes":[{"id":"deep","x":{d}}]} these
  // are the outer object, the array and the note, so 3.
  std::size_t deep_levels = 0;
  // Handed on to the driver unchanged. It is false for the collection_events rows, which are
  // driven through the watch pool routes.
  bool reply_reads = true;
  // The account each drive is signed in as (signed out after it), for the
  // stores that serve only the signed-in owner; "" for none.
  std::string_view account = {};
};

// `call` made while signed in as `account` (when one is given).
Seen signed_in(Service& svc, const std::string& account, const std::function<HttpReply()>& call) {
  // With no account the session is left alone. Otherwise the sign-in applies to the whole service,
  // so two drives must not run on one Service at the same time, or one would see the other's
  // account.
  if (account.empty()) return seen_of(call());
  svc.sign_in(account);
  Seen seen = seen_of(call());
  svc.sign_in("");
  return seen;
}

// Turns one table row into a driver whose steps are closures. Each closure holds its own copies of
// the strings, so the driver does not depend on the row. The root is not set here and keeps the
// Driver's default.
Driver route_driver(const RouteDriver& r) {
  Driver d;
  d.pattern = r.pattern;
  d.relative = std::string(r.relative);
  d.reply_reads = r.reply_reads;
  // The user-state stores' strict read answers with the store's error where
  // the plain read gives an empty store (the page's first load).
  static constexpr std::string_view kStrictReads[] = {"/user/notes",           "/user/watchlist",
                                                      "/workspace/layouts",    "/user_state/chart_layout",
                                                      "/user_state/orv_save_load", "/user_state/signal_batches_sync"};
  // The whole target has to match, so a read with a query string or a longer path would count as a
  // plain one.
  const bool strict = std::find(std::begin(kStrictReads), std::end(kStrictReads), r.read) != std::end(kStrictReads);
  const std::string read(r.read), account(r.account);
  // The inner lambda may capture by reference because signed_in calls it before this closure
  // returns.
  d.read = [read, strict, account](Service& svc) {
    return signed_in(svc, account, [&] {
      return svc.call("GET", read, {}, strict ? HeaderList{{"X-Orvanta-Sync-Read", "1"}} : HeaderList{});
    });
  };
  // The step stays unset for rows without a method; learn_valid_documents tests for that before it
  // calls it.
  if (!r.write_method.empty()) {
    const std::string method(r.write_method), target(r.write_target), body(r.write_body);
    d.write = [method, target, body, account](Service& svc, std::string_view marker) {
      // The marker goes into the target as well as the body, since some stores take the name from
      // the path: /user_state/custom_indicators/{m} is one.
      return signed_in(svc, account, [&] { return svc.call(method, fill(target, marker), fill(body, marker)); });
    };
  }
  if (!r.back.empty()) {
    const std::string back(r.back);
    d.read_back = [back, account](Service& svc) {
      // Sent without the strict-read header, whatever the target.
      return signed_in(svc, account, [&] { return svc.call("GET", back); });
    };
  }
  if (!r.deep.empty()) {
    const std::string deep(r.deep);
    const std::size_t levels = r.deep_levels;
    // Builds a document nested to the given total depth. For a row with 3 levels, depth 10 puts
    // nested_arrays(7) at the mark; a depth of 3 or less asks for nested_arrays(0), as the
    // subtraction would otherwise wrap around.
    d.deep = [deep, levels](std::size_t depth) {
      const std::size_t inner = depth > levels ? depth - levels : 0;
      // A row's deep document must contain the mark, because the position is used as found. Only
      // the first mark is replaced, and the 3 below is its length.
      const std::size_t at = deep.find("{d}");
      return deep.substr(0, at) + nested_arrays(inner) + deep.substr(at + 3);
    };
  }
  return d;
}

// A new signal keeps only the members of its record: the marker goes in as
// the stock's name, and the signal into a batch, whose list shows it whatever
// its status (the list without a batch shows finished signals only).
constexpr std::string_view kNewSignal = R"({"batch_id":"harness","stock_code":"SH600000","stock_name":"{m}"})";
// The batch id here must stay the same as the one in kNewSignal, or the list would not show the
// signal just written.
constexpr std::string_view kSignalsOfTheBatch = "/backtest/signals?batch_id=harness";

// Entries driven through the service's routes. Kept-aside copies, backups
// and the folders that hold a store are driven through the store's own
// routes: what must hold for them is that the store's reads and writes
// leave them whole and never follow or wait on what is there.
const RouteDriver kRouteDrivers[] = {
    // user_state stores.
    {"user_state/", "user_state", "/user/notes", "POST", "/user/notes", R"({"id":"{m}","x":"{m}"})"},
    {"user_state/notes.json", "user_state/notes.json", "/user/notes", "POST", "/user/notes",
     R"({"id":"{m}","x":"{m}"})", {}, R"({"notes":[{"id":"deep","x":{d}}]})", 3},
    {"user_state/notes.corrupt-*.json", "user_state/notes.corrupt-1.json", "/user/notes", "POST", "/user/notes",
     R"({"id":"{m}","x":"{m}"})"},
    {"user_state/watchlist.json", "user_state/watchlist.json", "/user/watchlist", "POST", "/user/watchlist",
     R"({"symbols":["sh600000"],"name":"{m}"})"},
    {"user_state/watchlist.corrupt-*.json", "user_state/watchlist.corrupt-1.json", "/user/watchlist", "POST",
     "/user/watchlist", R"({"symbols":["sh600000"],"name":"{m}"})"},
    {"user_state/watchlist_backups/", "user_state/watchlist_backups", "/user/watchlist", "POST", "/user/watchlist",
     R"({"symbols":["sh600000"],"name":"{m}"})"},
    {"user_state/watchlist_backups/watchlist.*.json", "user_state/watchlist_backups/watchlist.1.json",
     "/user/watchlist", "POST", "/user/watchlist", R"({"symbols":["sh600000"],"name":"{m}"})"},
    {"user_state/workspace_layouts.json", "user_state/workspace_layouts.json", "/workspace/layouts", "POST",
     "/workspace/layouts", R"({"id":"{m}","state":"{m}"})", {}, R"({"layouts":[{"id":"deep","state":{d}}]})", 3},
    {"user_state/workspace_layouts.corrupt-*.json", "user_state/workspace_layouts.corrupt-1.json",
     "/workspace/layouts", "POST", "/workspace/layouts", R"({"id":"{m}","state":"{m}"})"},
    {"user_state/alert_rules.json", "user_state/alert_rules.json", "/alerts/rules", "POST", "/alerts/rules",
     R"({"id":"{m}","condition":"{m}"})"},
    {"user_state/alert_rules.corrupt-*.json", "user_state/alert_rules.corrupt-1.json", "/alerts/rules", "POST",
     "/alerts/rules", R"({"id":"{m}","condition":"{m}"})"},
    {"user_state/chart_layout.json", "user_state/chart_layout.json", "/user_state/chart_layout", "PUT",
     "/user_state/chart_layout", R"({"state":{"m":"{m}"}})", {},
     R"({"state":{"k":{d}},"updated_at":1,"version":1})", 2},
    {"user_state/chart_layout.corrupt-*.json", "user_state/chart_layout.corrupt-1.json", "/user_state/chart_layout",
     "PUT", "/user_state/chart_layout", R"({"state":{"m":"{m}"}})"},
    {"user_state/orv_save_load.json", "user_state/orv_save_load.json", "/user_state/orv_save_load", "PUT",
     "/user_state/orv_save_load", R"({"store":{"m":"{m}"}})", {}, R"({"store":{"k":{d}},"updated_at":1,"version":1})",
     2},
    {"user_state/orv_save_load.corrupt-*.json", "user_state/orv_save_load.corrupt-1.json", "/user_state/orv_save_load",
     "PUT", "/user_state/orv_save_load", R"({"store":{"m":"{m}"}})"},
    {"user_state/signal_batches_sync.json", "user_state/signal_batches_sync.json", "/user_state/signal_batches_sync",
     "POST", "/user_state/signal_batches_sync",
     R"({"version":1,"snapshot":{"schema_version":1,"batches":[],"note":"{m}"}})"},
    {"user_state/signal_batches_sync.corrupt-*.json", "user_state/signal_batches_sync.corrupt-1.json",
     "/user_state/signal_batches_sync", "POST", "/user_state/signal_batches_sync",
     R"({"version":1,"snapshot":{"schema_version":1,"batches":[],"note":"{m}"}})"},
    {"user_state/custom_indicators.json", "user_state/custom_indicators.json", "/user_state/custom_indicators", "PUT",
     "/user_state/custom_indicators/{m}", R"({"name":"{m}","source":"x"})"},
    {"user_state/custom_indicators.corrupt-*.json", "user_state/custom_indicators.corrupt-1.json",
     "/user_state/custom_indicators", "PUT", "/user_state/custom_indicators/{m}", R"({"name":"{m}","source":"x"})"},
    {"user_state/custom_indicators_compiled_cache.json", "user_state/custom_indicators_compiled_cache.json",
     "/user_state/custom_indicators", "PUT", "/user_state/custom_indicators/{m}", R"({"name":"{m}","source":"x"})"},
    // The workspace's stores.
    {"user_state/workspace_session.json", "user_state/workspace_session.json", "/workspace/chart-tabs", "POST",
     "/workspace/chart-tabs", R"({"action":"create","title":"{m}"})"},
    {"user_state/workspace_session.corrupt-*.json", "user_state/workspace_session.corrupt-1.json",
     "/workspace/chart-tabs", "POST", "/workspace/chart-tabs", R"({"action":"create","title":"{m}"})"},
    {"user_state/workspace_tabs.json", "user_state/workspace_tabs.json", "/workspace/chart-tabs/legacy", "POST",
     "/workspace/chart-tabs", R"({"action":"create","title":"{m}"})", "/workspace/chart-tabs"},
    {"user_state/workspace_tabs_recently_deleted.json", "user_state/workspace_tabs_recently_deleted.json",
     "/workspace/chart-tabs/legacy", "POST", "/workspace/chart-tabs", R"({"action":"create","title":"{m}"})",
     "/workspace/chart-tabs"},
    {"user_state/large_values/", "user_state/large_values", "/user_state/large_values/lv_harness", "PUT",
     "/user_state/large_values/lv_harness", "{m}"},
    {"user_state/large_values/*.txt", "user_state/large_values/lv_harness.txt", "/user_state/large_values/lv_harness",
     "PUT", "/user_state/large_values/lv_harness", "{m}"},
    // Native storage.
    {"user_state/native_storage/", "user_state/native_storage", "/api/local/native-storage/transition", "", "", ""},
    {"user_state/native_storage/transition.json", "user_state/native_storage/transition.json",
     "/api/local/native-storage/transition", "", "", ""},
    {"user_state/native_storage/transition.corrupt-*.json", "user_state/native_storage/transition.corrupt-1.json",
     "/api/local/native-storage/transition", "", "", ""},
    {"user_state/native_storage/before-*.json", "user_state/native_storage/before-lv_harness.json",
     "/api/local/native-storage/transition/before", "", "", ""},
    {"user_state/native_storage/adoptions/", "user_state/native_storage/adoptions",
     "/api/local/native-storage/adoptions/usr_harness", "", "", ""},
    {"user_state/native_storage/adoptions/*.json", "user_state/native_storage/adoptions/usr_harness.json",
     "/api/local/native-storage/adoptions/usr_harness", "", "", "", {}, {}, 0, true, "usr_harness"},
    {"user_state/native_storage/references/", "user_state/native_storage/references",
     "/api/local/native-storage/adoptions/usr_harness/source", "", "", ""},
    {"user_state/native_storage/references/*/", "user_state/native_storage/references/usr_harness",
     "/api/local/native-storage/adoptions/usr_harness/source", "", "", ""},
    {"user_state/native_storage/references/*/*.json", "user_state/native_storage/references/usr_harness/a.json",
     "/api/local/native-storage/adoptions/usr_harness/source", "", "", ""},
    {"user_state/account_profiles/", "user_state/account_profiles", "/api/local/profile-snapshots/usr_harness", "PUT",
     "/api/local/profile-snapshots/usr_harness", R"({"m":"{m}"})"},
    // (Another owner's: a save of usr_harness would replace what that entry plants.)
    {"user_state/account_profiles/*.corrupt-*.json", "user_state/account_profiles/usr_other.corrupt-1.json",
     "/api/local/profile-snapshots/usr_other", "PUT", "/api/local/profile-snapshots/usr_other",
     R"({"backend":{},"local_storage":{"m":"{m}"},"profile_id":"usr_other","schema_version":1})", {}, {}, 0, true,
     "usr_other"},
    {"user_state/account_profiles/*.json", "user_state/account_profiles/usr_harness.json",
     "/api/local/profile-snapshots/usr_harness", "PUT", "/api/local/profile-snapshots/usr_harness",
     R"({"backend":{},"local_storage":{"m":"{m}"},"profile_id":"usr_harness","schema_version":1})", {}, {}, 0, true,
     "usr_harness"},
    {"user_state/conflicts/", "user_state/conflicts", "/api/sync/conflicts", "", "", ""},
    {"user_state/conflicts/*.json", "user_state/conflicts/notes-1700000000000-abcdefabcdef.json",
     "/api/sync/conflicts/notes-1700000000000-abcdefabcdef.json", "", "", "", {}, {}, 0, true, "usr_harness"},
    // The sync outbox.
    {"account-state-v3/", "account-state-v3", "/api/sync/status", "", "", ""},
    {"account-state-v3/locks/", "account-state-v3/locks", "/api/sync/status", "", "", ""},
    {"account-state-v3/locks/sync.lock", "account-state-v3/locks/sync.lock", "/api/sync/status", "", "", ""},
    {"account-state-v3/local-pending/", "account-state-v3/local-pending", "/api/sync/status", "", "", ""},
    {"account-state-v3/local-pending/*/", "account-state-v3/local-pending/anonymous", "/api/sync/status", "", "", ""},
    {"account-state-v3/local-pending/*/*.json", "account-state-v3/local-pending/usr_harness/notes.json",
     "/api/local/pending-sync/usr_harness/notes", "", "", "", {}, {}, 0, true, "usr_harness"},
    // The back-test journal.
    {"backtest/", "backtest", "/backtest/batches", "POST", "/backtest/batches", R"({"name":"{m}"})"},
    {"backtest/index.json", "backtest/index.json", "/backtest/signals", "POST", "/backtest/signals", kNewSignal,
     kSignalsOfTheBatch},
    {"backtest/batches.json", "backtest/batches.json", "/backtest/batches", "POST", "/backtest/batches",
     R"({"name":"{m}"})"},
    {"backtest/review_templates.json", "backtest/review_templates.json", "/backtest/review_templates", "POST",
     "/backtest/review_templates", R"({"name":"{m}"})"},
    {"backtest/review_schema.json", "backtest/review_schema.json", "/backtest/review_schema", "PUT",
     "/backtest/review_schema", R"({"groups":[{"id":"{m}"}]})"},
    {"backtest/bt_*.json", "backtest/bt_harness.json", "/backtest/signals/harness", "POST", "/backtest/signals",
     kNewSignal, kSignalsOfTheBatch},
    {"backtest/*.corrupt-*.json", "backtest/index.corrupt-1.json", "/backtest/signals", "POST", "/backtest/signals",
     kNewSignal, kSignalsOfTheBatch},
    {"backtest/attachments/", "backtest/attachments", "/backtest/attachments/harness.png", "", "", ""},
    {"backtest/attachments/*", "backtest/attachments/harness.png", "/backtest/attachments/harness.png", "", "", ""},
    // Watch pools.
    {"user_workspace/", "user_workspace", "/market/watch-pools", "POST", "/market/watch-pools", R"({"name":"{m}"})"},
    {"user_workspace/default/", "user_workspace/default", "/market/watch-pools", "POST", "/market/watch-pools",
     R"({"name":"{m}"})"},
    {"user_workspace/default/watch_pools.json", "user_workspace/default/watch_pools.json", "/market/watch-pools",
     "POST", "/market/watch-pools", R"({"name":"{m}"})", {},
     R"({"items":[{"id":"default","name":"d","members":[],"meta":{d}}]})", 3},
    {"user_workspace/default/watch_pools.corrupt-*.json", "user_workspace/default/watch_pools.corrupt-1.json",
     "/market/watch-pools", "POST", "/market/watch-pools", R"({"name":"{m}"})"},
    {"user_workspace/collection_events.jsonl", "user_workspace/collection_events.jsonl", "/market/watch-pools",
     "POST", "/market/watch-pools", R"({"name":"{m}"})", {}, {}, 0, false},
    {"user_workspace/collection_events.jsonl.*", "user_workspace/collection_events.jsonl.1", "/market/watch-pools",
     "POST", "/market/watch-pools", R"({"name":"{m}"})", {}, {}, 0, false},
    {"user_workspace/collection_events.corrupt-*.json", "user_workspace/collection_events.corrupt-1.json",
     "/market/watch-pools", "POST", "/market/watch-pools", R"({"name":"{m}"})", {}, {}, 0, false},
};

}  // namespace

// Fills in the documents the readers accept from what the writers store: a
// scratch service writes each entry once and the file it leaves is the
// driver's valid document (a file no writer leaves keeps "{}").
void learn_valid_documents(std::vector<Driver>& drivers) {
  // The folders are declared before the service, so the service is destroyed first, while its
  // folders still exist. They are scratch ones, apart from those the harness plants in.
  Folders folders;
  Service svc(folders);
  for (Driver& d : drivers) {
    // A driver that brings its own document keeps it, and its write step is not run here.
    if (!d.valid.empty()) continue;
    // The reply is ignored: a write that fails leaves no file, and the entry falls back to "{}"
    // below. The drivers share one service, so later writes run on top of what earlier ones
    // stored.
    if (d.write) (void)d.write(svc, "harness-valid");
    const fs::path at = folders.root(d.root) / d.relative;
    std::error_code ec;
    // symlink_status does not follow a link, so links and folders are passed over, and with the
    // error code a missing path is no exception. The notes.corrupt-1.json entry shows the
    // fallback: its write goes to the notes route, which stores notes rather than a kept-aside
    // copy.
    if (fs::is_regular_file(fs::symlink_status(at, ec))) {
      auto bytes = read_file(at);
      // Takes a file of 1 to 65535 bytes; an empty or larger one is treated like a missing one.
      if (bytes && !bytes->empty() && bytes->size() < 64 * 1024) d.valid = *bytes;
    }
    if (d.valid.empty()) d.valid = "{}";
  }
}

// Builds the full list anew on each call, which includes starting a service and running the
// writes, so a caller does better to keep the result than to ask again.
std::vector<Driver> data_folder_drivers() {
  std::vector<Driver> out;
  for (const RouteDriver& r : kRouteDrivers) out.push_back(route_driver(r));
  // Appended before the learning step, so the task drivers without a document of their own get one
  // too.
  append_task_drivers(out);
  learn_valid_documents(out);
  return out;
}

}  // namespace orv::test::harness
