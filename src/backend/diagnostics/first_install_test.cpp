/*
 * Drives the first-install funnel from the event route down to its two files on disk and to the
 * requests a scripted account service receives. Most tests post an event through the fixture's
 * router, then read the outbox back or wait until the flush task has sent its request and sleeps
 * on the manual clock. Pruning, the handling of unreadable files and deferred flushing are also
 * tested by calling the funnel's functions directly. The service's answer is scripted before the
 * first event goes out, because a recording starts delivery at once and a 2xx would empty the
 * outbox under the assertions.
 */
#include "backend/diagnostics/first_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_test_fixture.hpp"
#include "platform/task_clock.hpp"
#include "support/deep_json.hpp"

namespace orv::diagnostics {
namespace {

using Json = nlohmann::json;

// The funnel's clock is manual for every test here; events are recorded
// from request handlers of the real router (a runtime, so the flush starts).
class FirstInstall : public testing::DiagnosticsRouteTest {
 protected:
  // The funnel reads its options from a process-wide object, so they are set before a test body
  // can post anything. A limit of 300 ms instead of 5000 keeps a request that gets no answer from
  // stalling a test.
  FirstInstall() {
    first_install_options().clock = &clock_;
    first_install_options().request_limit = std::chrono::milliseconds(300);
  }
  ~FirstInstall() override {
    // Let a flush task that still sleeps run out before the clock goes.
    for (int i = 0; i < 8 && first_install_flush_running(outbox()); ++i) {
      // 16 s is more than the longest wait of 8 s, so one step ends whatever sleep the task is in.
      // At most four waits can remain; the eight rounds leave spare turns for those in which the
      // task was busy with a request. The real sleep lets its thread make the next pass.
      clock_.advance(std::chrono::seconds(16));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Puts back the defaults, so the process-wide pointer to clock_ does not outlive the fixture.
    first_install_options() = {};
  }
  std::filesystem::path outbox() const { return data_.path() / "first_install_outbox.json"; }
  // Parses without exceptions: a missing or broken file yields a discarded value instead of
  // throwing out of the test.
  Json outbox_json() {
    std::ifstream in(outbox());
    return Json::parse(in, nullptr, false);
  }
  // Sends the local auth header along; the same post without it is answered 403.
  test::HttpReply event(const Json& body) {
    return post_json("/api/first-install/event", body.dump(), {{"x-ov-local-auth", testing::kRunToken}});
  }
  // Polls for about a second of real time, since the flush task runs on threads that the manual
  // clock does not hold back. The condition is tried once more after the last sleep.
  static bool wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  // The status decides the outcome of a pass: 500 leaves the events queued for inspection, 204 has
  // them dropped from the outbox.
  void hold_service(int status) { service_.script("/auth/first-install/events", {test::FakeAccountService::json(status, "{}")}); }

  // Stands still until a test moves it. The expected started_at and elapsed_ms values are counted
  // from this starting second.
  ManualTaskClock clock_{1'800'000'000};
};

// Follows one recording from the request into both files, then runs a table of bodies to pin which
// are queued, which are ignored and which are refused.
TEST_F(FirstInstall, RouteRecordsAndReplies) {
  hold_service(500);
  const auto ok = event({{"stage", "main_chart_history_ok"}, {"retry_class", nullptr}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body), Json({{"s", "ok"}}));
  const Json box = outbox_json();
  ASSERT_EQ(box.size(), 1u);
  // Exactly owner read and write (0600): any group or other bit fails the comparison.
  for (const char* file : {"first_install_outbox.json", "first_install_identity.json"})
    EXPECT_EQ(std::filesystem::status(data_.path() / file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  const Json& e = box[0];
  // The body named no attempt, so the default 1 is stored. elapsed_ms is 0 because this same
  // recording created the identity, at the same clock second.
  EXPECT_EQ(e["attempt"], 1);
  EXPECT_EQ(e["elapsed_ms"], 0);
  EXPECT_TRUE(e["stable_error_code"].is_null());
  EXPECT_EQ(e["platform"], "linux");
  EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("event-[A-Za-z0-9]{32}")));
  EXPECT_TRUE(std::regex_match(e["first_install_id"].get<std::string>(), std::regex("install-[A-Za-z0-9]{32}")));
  // Both files keep their members in record order, not sorted.
  auto file_keys = [&](const char* file) {
    // Parsed as ordered_json because plain Json sorts its keys and would hide the order in the
    // file.
    std::ifstream raw(data_.path() / file);
    const auto doc = nlohmann::ordered_json::parse(raw, nullptr, false);
    // The outbox is an array of records and the identity a single object, so either the first
    // element or the document itself is taken. An unreadable file gives no keys and fails the
    // comparison.
    const auto& record = doc.is_array() && !doc.empty() ? doc[0] : doc;
    std::vector<std::string> keys;
    if (record.is_object())
      for (auto& [k, v] : record.items()) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(file_keys("first_install_outbox.json"),
            (std::vector<std::string>{"queued_at", "event_id", "first_install_id", "stage", "stable_error_code",
                                      "http_status", "retry_class", "attempt", "elapsed_ms", "platform", "arch",
                                      "app_version"}));
  EXPECT_EQ(file_keys("first_install_identity.json"),
            (std::vector<std::string>{"schema_version", "first_install_id", "started_at"}));
  const std::string text = test::read_file_or_empty(outbox());
  EXPECT_LT(text.find("\"queued_at\""), text.find("\"event_id\""));

  struct Case {
    Json body;
    int status;
    // Whether a 200 reply says "ignored" rather than "ok"; not looked at for other statuses.
    bool ignored;
  };
  // A well-formed body whose stage or field value is not allowed still gets 200, marked as
  // ignored; a body that does not fit the event's shape gets 422. The edges are covered: an error
  // code of 64 characters passes and 65 does not, an empty error code passes but an empty
  // retry_class does not, and 70000 is beyond the 16-bit http_status.
  const Case cases[] = {
      {{{"stage", "unknown_stage"}, {"retry_class", "bogus"}}, 200, true},
      {{{"stage", "tdx_selection_finished"}, {"retry_class", "Retryable"}}, 200, true},
      {{{"stage", "tdx_selection_finished"}, {"retry_class", ""}}, 200, true},
      {{{"stage", "tdx_selection_finished"}, {"stable_error_code", std::string(65, 'c')}}, 200, true},
      {{{"stage", "tdx_selection_finished"}, {"stable_error_code", std::string(64, 'c')}}, 200, false},
      {{{"stage", "tdx_selection_finished"}, {"stable_error_code", ""}}, 200, false},
      {{{"stage", "tdx_selection_finished"}, {"extra", 1}}, 422, false},
      {{{"stage", "tdx_selection_finished"}, {"http_status", 70000}}, 422, false},
      {{{"stage", "tdx_selection_finished"}, {"attempt", -1}}, 422, false},
      {{{"attempt", 2}}, 422, false},
  };
  for (const auto& c : cases) {
    const auto r = event(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 200)
      EXPECT_EQ(Json::parse(r.body)["s"], c.ignored ? "ignored" : "ok") << c.body;
  }
  // The first event plus the two accepted rows of the table (the 64-character and the empty error
  // code) make 3; ignored and refused bodies queue nothing.
  EXPECT_EQ(outbox_json().size(), 3u);
  EXPECT_EQ(post_json("/api/first-install/event", R"({"stage":"main_chart_history_ok"})").status, 403);
  // Broken syntax is told apart from a wrong shape: 400 here, 422 for the table's well-formed
  // bodies.
  EXPECT_EQ(post_json("/api/first-install/event", "{", {{"x-ov-local-auth", testing::kRunToken}}).status, 400);
  // A byte-order mark is not part of a JSON text; nothing is queued.
  const auto bom = post_json("/api/first-install/event", "\xEF\xBB\xBF{\"stage\":\"main_chart_history_ok\"}",
                             {{"x-ov-local-auth", testing::kRunToken}});
  EXPECT_EQ(bom.status, 400);
  EXPECT_EQ(bom.body, "Failed to parse the request body as JSON: syntax error while parsing value - unexpected "
                      "byte-order mark; expected JSON value at line 1 column 1");
  EXPECT_EQ(outbox_json().size(), 3u);
}

// A late first_process_started is answered "ok" like a recorded one, so only the outbox's size
// shows whether it was queued.
TEST_F(FirstInstall, LateFirstStartAndIdentityReplacement) {
  hold_service(500);
  ASSERT_EQ(event({{"stage", "main_chart_history_ok"}}).status, 200);
  // Read before the loop below overwrites the file, since the loop compares the new ids with this
  // one.
  std::ifstream in(data_.path() / "first_install_identity.json");
  const Json identity = Json::parse(in);
  EXPECT_EQ(identity["started_at"], 1'800'000'000);

  // The window includes its end: 1'800'000'060 is 60 s after started_at, so the event is queued,
  // with elapsed_ms 60 * 1000 = 60'000.
  clock_.set_wall_secs(1'800'000'060);
  EXPECT_EQ(Json::parse(event({{"stage", "first_process_started"}}).body)["s"], "ok");
  EXPECT_EQ(outbox_json().size(), 2u);
  clock_.set_wall_secs(1'800'000'061);
  EXPECT_EQ(Json::parse(event({{"stage", "first_process_started"}}).body)["s"], "ok");
  EXPECT_EQ(outbox_json().size(), 2u);  // 61 s after the identity: not recorded
  EXPECT_EQ(outbox_json()[1]["elapsed_ms"], 60'000);

  // Each text is valid JSON that breaks one rule: another schema version, an empty id, an extra
  // member. The identity is then made anew at the current second, so elapsed_ms falls back to 0
  // although the clock stands 61 s past the first identity.
  for (const char* bad : {R"({"schema_version":2,"first_install_id":"install-x","started_at":1})",
                          R"({"schema_version":1,"first_install_id":"","started_at":1})",
                          R"({"schema_version":1,"first_install_id":"install-x","started_at":1,"x":0})"}) {
    std::ofstream(data_.path() / "first_install_identity.json") << bad;
    ASSERT_EQ(event({{"stage", "main_chart_history_ok"}}).status, 200);
    const Json last = outbox_json().back();
    EXPECT_NE(last["first_install_id"], identity["first_install_id"]) << bad;
    EXPECT_NE(last["first_install_id"], "install-x") << bad;
    EXPECT_EQ(last["elapsed_ms"], 0) << bad;
  }
}

TEST_F(FirstInstall, PruningKeepsAWeekAndAHundred) {
  std::vector<QueuedEvent> events;
  for (int i = 0; i < 100; ++i) events.push_back({.queued_at = 1'800'000'000, .event_id = "event-" + std::to_string(i)});
  // An age of exactly 604'800 s is still kept; one second more, below, is dropped and leaves 99.
  events.front().queued_at = 1'800'000'000 - 604'800;
  prune_outbox(events, 1'800'000'000);
  EXPECT_EQ(events.size(), 100u);
  events.front().queued_at = 1'800'000'000 - 604'801;
  prune_outbox(events, 1'800'000'000);
  EXPECT_EQ(events.size(), 99u);
  // event-1 to event-99 and these three make 102, so the two at the front go and event-3 becomes
  // the first. That e101 stays last, behind the entry with the larger queued_at, shows that the
  // list's order is kept and not re-sorted by time.
  events.push_back({.queued_at = 1'900'000'000, .event_id = "future"});  // age 0
  events.push_back({.queued_at = 1'800'000'000, .event_id = "e100"});
  events.push_back({.queued_at = 1'800'000'000, .event_id = "e101"});
  prune_outbox(events, 1'800'000'000);
  EXPECT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().event_id, "event-3");
  EXPECT_EQ(events.back().event_id, "e101");

  ASSERT_TRUE(write_first_install_outbox(data_.path(), events));
  EXPECT_EQ(read_first_install_outbox(data_.path()).size(), 100u);
  // The event is complete but for one unknown member, and that is enough to make the whole outbox
  // read as empty.
  std::ofstream(outbox()) << R"([{"queued_at":1,"event_id":"e","first_install_id":"i","stage":"s","attempt":1,)"
                             R"("elapsed_ms":0,"platform":"linux","arch":"x","app_version":"v","surprise":1}])";
  EXPECT_TRUE(read_first_install_outbox(data_.path()).empty());
}

// An outbox or identity the funnel cannot read is kept aside before the next
// recording replaces it: the queued events it held are not lost.
TEST_F(FirstInstall, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
  // Returns the contents of the files set aside for `stem` and deletes them, so each call reports
  // only what was set aside since the previous one.
  const auto kept = [&](const std::string& stem) {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(data_.path())) {
      if (!e.path().filename().string().starts_with(stem + ".corrupt-")) continue;
      texts.push_back(test::read_file_or_empty(e.path()));
      std::filesystem::remove(e.path());
    }
    return texts;
  };
  const std::string bad_event = R"([{"queued_at":1,"event_id":"e","surprise":1}])";
  // Nested past any reader's reach: it was read at every start, and killed it.
  const std::string deep = test::nested_arrays(100'000);
  // JSON cut off in the middle, JSON of the wrong type, an event with missing and unknown members,
  // and nesting too deep to parse.
  for (const std::string& bytes : {std::string(R"([{"queued_at":)"), std::string("{}"), bad_event, deep}) {
    std::ofstream(outbox()) << bytes;
    // The read alone moves the bad file aside: its bytes are found under the other name before
    // anything is written. A valid empty outbox, written next, must not be set aside in turn.
    EXPECT_TRUE(read_first_install_outbox(data_.path()).empty());
    EXPECT_EQ(kept("first_install_outbox"), std::vector<std::string>{bytes});
    ASSERT_TRUE(write_first_install_outbox(data_.path(), {}));
    EXPECT_TRUE(read_first_install_outbox(data_.path()).empty());
    EXPECT_TRUE(kept("first_install_outbox").empty());
  }
  for (const std::string& identity :
       {std::string(R"({"schema_version":2,"first_install_id":"install-x","started_at":1})"), deep}) {
    // For the identity, loading does both steps: it sets the bad file aside and writes a new one.
    std::ofstream(data_.path() / "first_install_identity.json") << identity;
    ASSERT_TRUE(load_or_create_install_identity(data_.path(), 1'800'000'000));
    EXPECT_EQ(kept("first_install_identity"), std::vector<std::string>{identity});
  }
  // A recording over both deep files goes on with a fresh identity and outbox.
  hold_service(500);
  std::ofstream(outbox()) << deep;
  std::ofstream(data_.path() / "first_install_identity.json") << deep;
  EXPECT_EQ(event({{"stage", "main_chart_history_ok"}}).status, 200);
  EXPECT_EQ(outbox_json().size(), 1u);
  EXPECT_EQ(kept("first_install_outbox"), std::vector<std::string>{deep});
  EXPECT_EQ(kept("first_install_identity"), std::vector<std::string>{deep});
}

// A write whose flushes come later replaces what holds the outbox's name as a
// flushed one does, and leaves no temporary file; the later flush refuses a
// name that is no regular file instead of waiting on it.
TEST_F(FirstInstall, WritesFlushedLaterReplaceAsFlushedOnesDo) {
  const std::filesystem::path outside = data_.path() / "outside";
  std::filesystem::create_directories(outside);
  // Stands in for a file outside the funnel's control. Its "[]" must survive, which shows that a
  // link at the outbox's name is replaced and not written through.
  std::ofstream(outside / "target.json") << "[]";
  // What may already occupy the outbox's name; each function plants its holder just before the
  // write under test.
  const std::vector<std::pair<std::string, std::function<void()>>> holders = {
      {"nothing", [] {}},
      {"an older outbox", [&] { ASSERT_TRUE(write_first_install_outbox(data_.path(), {})); }},
      {"a link", [&] { std::filesystem::create_symlink(outside / "target.json", outbox()); }},
      {"a folder", [&] { std::filesystem::create_directory(outbox()); }},
  };
  QueuedEvent e;
  e.queued_at = 1'800'000'000;
  e.event_id = random_prefixed_id("event");
  e.first_install_id = "install-x";
  e.stage = "local_backend_ready";
  for (const FirstInstallFlush flush : {FirstInstallFlush::kNow, FirstInstallFlush::kLater}) {
    for (const auto& [holder, plant] : holders) {
      SCOPED_TRACE(holder + (flush == FirstInstallFlush::kLater ? ", flushed later" : ", flushed now"));
      plant();
      ASSERT_TRUE(write_first_install_outbox(data_.path(), {e}, flush));
      const auto read = read_first_install_outbox(data_.path());
      ASSERT_EQ(read.size(), 1u);
      EXPECT_EQ(read[0].event_id, e.event_id);
      // Called after both kinds of write: flushing files that are already durable must succeed as
      // well.
      EXPECT_TRUE(flush_first_install_files(data_.path()));
      EXPECT_EQ(test::read_file_or_empty(outside / "target.json"), "[]");
      for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
        // What was set aside may be the planted folder, hence remove_all. With the outbox removed
        // below too, the next round starts with a free name.
        if (name.find(".corrupt-") != std::string::npos) std::filesystem::remove_all(entry.path());
      }
      std::filesystem::remove(outbox());
    }
  }
  // A plain open of a FIFO for reading blocks until a writer comes, so a flush that did not check
  // the file's kind would hang here.
  ASSERT_EQ(::mkfifo(outbox().c_str(), 0600), 0);
  const auto fifo = flush_first_install_files(data_.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, "file_not_regular");
  std::filesystem::remove(outbox());
}

TEST_F(FirstInstall, FlushDeliversAndEnds) {
  hold_service(204);
  ASSERT_EQ(event({{"stage", "main_chart_history_ok"}, {"http_status", 503}, {"attempt", 3}}).status, 200);
  // The events leave the outbox only after the service has replied, so the task's end is awaited
  // before the file is read.
  ASSERT_TRUE(wait_for([&] { return !first_install_flush_running(outbox()); }));
  EXPECT_TRUE(outbox_json().empty());
  const auto sent = service_.requests("/auth/first-install/events");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const Json body = Json::parse(sent[0].body);
  ASSERT_EQ(body["events"].size(), 1u);
  // queued_at serves only the local age limit and is not sent; the other fields arrive as they
  // were recorded.
  EXPECT_FALSE(body["events"][0].contains("queued_at"));
  EXPECT_EQ(body["events"][0]["http_status"], 503);
  EXPECT_EQ(body["events"][0]["attempt"], 3);
  // A later recording starts a new task.
  ASSERT_EQ(event({{"stage", "tdx_selection_finished"}}).status, 200);
  ASSERT_TRUE(wait_for([&] { return service_.requests("/auth/first-install/events").size() == 2; }));
}

// A redirect fails the pass: followed, a 302 would GET the landing page and
// count its 200 as delivery, a 307 would post the events to another server.
TEST_F(FirstInstall, ARedirectFailsThePassAndKeepsTheEvents) {
  // Answers 200 to anything, so a followed redirect would pass for a delivery and empty the
  // outbox.
  test::FakeHttpServer elsewhere([](const test::FakeRequest&) { return test::FakeAccountService::json(200, "{}"); });
  auto redirect = [&](int status) {
    service_.script("/auth/first-install/events",
                    {test::FakeAccountService::json(status, "{}", {{"Location", elsewhere.base_url() + "/landing"}})});
  };
  auto requests = [&] { return service_.requests("/auth/first-install/events").size(); };
  redirect(302);
  ASSERT_EQ(event({{"stage", "main_chart_history_ok"}}).status, 200);
  // One request and one sleeper together mean that the pass has failed and the task is in its
  // wait. Advancing the clock before it sleeps would start the wait after the step, and nothing
  // would end it.
  ASSERT_TRUE(wait_for([&] { return requests() == 1 && clock_.sleepers() == 1; }));
  EXPECT_EQ(outbox_json().size(), 1u);
  // Scripted before the clock moves, because the step of 1 s releases the second pass at once.
  redirect(307);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return requests() == 2 && clock_.sleepers() == 1; }));
  EXPECT_EQ(outbox_json().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Checks each wait from both sides, 1 ms before its end and at its end, and that no wait follows
// the fifth failure.
TEST_F(FirstInstall, FailedPassesWaitOneTwoFourEightThenEnd) {
  hold_service(500);
  ASSERT_EQ(event({{"stage", "main_chart_history_ok"}}).status, 200);
  auto requests = [&] { return service_.requests("/auth/first-install/events").size(); };
  ASSERT_TRUE(wait_for([&] { return requests() == 1 && clock_.sleepers() == 1; }));
  // One flush per outbox: this recording joins the running task.
  ASSERT_EQ(event({{"stage", "tdx_selection_finished"}}).status, 200);
  // log2 turns the wait into the number of passes already made: for 4 s it is 2, so 3 requests are
  // seen before the wait ends and 4 after it.
  for (int wait : {1, 2, 4, 8}) {
    clock_.advance(std::chrono::milliseconds(wait * 1000 - 1));
    // Real time in which a task that woke too early would show its extra request.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(requests(), static_cast<size_t>(std::log2(wait)) + 1) << "before the " << wait << " s wait ends";
    clock_.advance(std::chrono::milliseconds(1));
    const size_t want = static_cast<size_t>(std::log2(wait)) + 2;
    // The fifth request is the last, so no sleeper is expected after it; asking for one would time
    // out.
    ASSERT_TRUE(wait_for([&] { return requests() == want && (want == 5 || clock_.sleepers() == 1); })) << wait;
  }
  ASSERT_TRUE(wait_for([&] { return !first_install_flush_running(outbox()); }));
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(outbox_json().size(), 2u);  // still queued for the next task
}

}  // namespace
}  // namespace orv::diagnostics
