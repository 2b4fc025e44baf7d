// What the user data stores write, their own reads give back: bodies near the
// stores' caps (the nesting a record reaches inside its file, the file size,
// the list counts), each answered 200 or refused, and after every answer both
// reads hold exactly the records accepted so far, equal to what was sent.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/user_data_test_fixture.hpp"
#include "support/deep_json.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;

// An object `levels` deep in all: {"k":[[...]]}.
json object_of_depth(std::size_t levels) { return json::parse(test::object_nesting(levels, "k")); }

// One store: how a body carries a value under an id, and where a read finds it.
struct Store {
  const char* name;
  const char* create;  // POST target
  const char* list;    // GET target
  const char* items;   // the list member of the read reply
  const char* member;  // the record member that keeps the value as sent
  bool strict_read;    // the list also has the sync read
};

const Store kStores[] = {
    {"notes", "/user/notes", "/user/notes", "notes", "x", true},
    {"alert rules", "/alerts/rules", "/alerts/rules", "rules", "condition", false},
    {"layouts", "/workspace/layouts", "/workspace/layouts", "layouts", "state", true},
};

class StoreReadBackTest : public testing::StoreRoutesTest {
 protected:
  // The (id, value) pairs a read of the store gives, in list order; the
  // reply must be a 200.
  std::vector<std::pair<std::string, json>> read_values(const Store& s, bool strict) {
    test::HeaderList headers;
    if (strict) headers.emplace_back("X-Orvanta-Sync-Read", "1");
    auto reply = call("GET", s.list, "", headers);
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    std::vector<std::pair<std::string, json>> out;
    json doc = json::parse(reply.body, nullptr, false);
    if (!doc.is_object() || !doc[s.items].is_array()) return out;
    for (const json& record : doc[s.items]) out.emplace_back(record.value("id", ""), record.value(s.member, json()));
    return out;
  }
};

// Every write near the depth cap answers 200 or 400, and the reads after it
// hold exactly the accepted records; a refusal writes nothing.
TEST_F(StoreReadBackTest, EveryRecordAcceptedNearTheDepthCapReadsBackEqual) {
  for (const Store& s : kStores) {
    SCOPED_TRACE(s.name);
    std::vector<std::pair<std::string, json>> accepted;
    bool refused_one = false;
    for (std::size_t levels = 994; levels <= kJsonDocumentMaxDepth; ++levels) {
      SCOPED_TRACE(levels);
      const std::string id = "r" + std::to_string(levels);
      json value = object_of_depth(levels);
      const std::string body = json{{"id", id}, {s.member, value}}.dump();
      auto reply = call("POST", s.create, body);
      ASSERT_TRUE(reply.status == 200 || reply.status == 400) << reply.status << " " << reply.body;
      if (reply.status == 200) {
        accepted.emplace_back(id, std::move(value));
      } else {
        refused_one = true;
        EXPECT_EQ(json_of(reply)["error"], kBodyNotJson);
      }
      EXPECT_EQ(read_values(s, false), accepted);
      if (s.strict_read) EXPECT_EQ(read_values(s, true), accepted);
    }
    // The cap is met from both sides: the deepest records are refused, the others kept.
    EXPECT_TRUE(refused_one);
    EXPECT_GE(accepted.size(), 3u);
  }
}

// The bucket stores keep the body's value at the depth it has in the body:
// near the cap each one is stored and read back equal by both reads, or
// refused with 400 as a body past the reader's cap.
TEST_F(StoreReadBackTest, BucketsNearTheDepthCapReadBackEqual) {
  struct Bucket {
    const char* method;
    const char* target;
    const char* member;  // the body member the read gives back
    std::function<json(json deep)> body;
  };
  const Bucket buckets[] = {
      {"PUT", "/user_state/orv_save_load", "store", [](json deep) { return json{{"store", std::move(deep)}}; }},
      {"PUT", "/user_state/chart_layout", "state", [](json deep) { return json{{"state", std::move(deep)}}; }},
      {"POST", "/user_state/signal_batches_sync", "snapshot",
       [](json deep) {
         deep["batches"] = json::array();
         deep["schema_version"] = 1;
         return json{{"snapshot", std::move(deep)}, {"version", 1}};
       }},
  };
  for (const Bucket& b : buckets) {
    SCOPED_TRACE(b.target);
    json kept;
    for (std::size_t levels = kJsonDocumentMaxDepth - 2; levels <= kJsonDocumentMaxDepth + 1; ++levels) {
      SCOPED_TRACE(levels);
      // The member's value nests `levels - 1`, so the body nests `levels`.
      json sent = b.body(object_of_depth(levels - 1));
      auto reply = call(b.method, b.target, sent.dump());
      if (levels <= kJsonDocumentMaxDepth) {
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        kept = sent[b.member];
      } else {
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply)["error"], kBodyNotJson);
      }
      for (bool strict : {false, true}) {
        test::HeaderList headers;
        if (strict) headers.emplace_back("X-Orvanta-Sync-Read", "1");
        auto read = call("GET", b.target, "", headers);
        ASSERT_EQ(read.status, 200) << strict << " " << read.body.substr(0, 200);
        EXPECT_EQ(json_of(read)[b.member], kept) << strict;
      }
    }
  }
}

// The file size cap: a record near it is either refused with 413 or read back.
TEST_F(StoreReadBackTest, AlertRulesNearTheSizeCapReadBackEqual) {
  const Store& s = kStores[1];
  std::vector<std::pair<std::string, json>> accepted;
  std::vector<unsigned> statuses;
  for (std::size_t length : {kAlertsFileLimit - 1024, kAlertsFileLimit - 64, kAlertsFileLimit}) {
    const std::string id = "s" + std::to_string(length);
    json value = {{"text", std::string(length, 'a')}};
    auto reply = call("POST", s.create, json{{"id", id}, {"condition", value}}.dump());
    statuses.push_back(reply.status);
    if (reply.status == 200) accepted.emplace_back(id, std::move(value));
    // A later write builds on what was kept: drop it again to leave room.
    EXPECT_EQ(read_values(s, false), accepted);
    if (reply.status == 200) {
      ASSERT_EQ(call("DELETE", std::string(s.create) + "/" + id).status, 200);
      accepted.clear();
    } else {
      EXPECT_EQ(reply.status, 413) << reply.body;
    }
  }
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), 200u), 0);
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), 413u), 0);
}

// The list count caps of the sync writes: at the cap the whole list reads
// back, one more is refused and leaves the list as it was.
TEST_F(StoreReadBackTest, SyncListsAtTheCountCapReadBackEqual) {
  struct Row {
    const char* sync;
    const Store* store;
    std::size_t cap;
  };
  const Row rows[] = {{"/user/notes/sync", &kStores[0], 5000}, {"/workspace/layouts/sync", &kStores[2], 200}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sync);
    std::vector<std::pair<std::string, json>> kept;
    for (std::size_t count : {row.cap, row.cap + 1}) {
      json list = json::array();
      std::vector<std::pair<std::string, json>> sent;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "c" + std::to_string(i);
        json value = json::object({{"i", i}});
        list.push_back(json{{"id", id}, {row.store->member, value}});
        sent.emplace_back(id, std::move(value));
      }
      auto reply = call("POST", row.sync, json{{row.store->items, list}, {"updated_at", 1}}.dump());
      if (count == row.cap) {
        ASSERT_EQ(reply.status, 200) << reply.body;
        kept = std::move(sent);
      } else {
        EXPECT_EQ(reply.status, 413) << reply.body;
      }
      EXPECT_EQ(read_values(*row.store, false), kept);
      EXPECT_EQ(read_values(*row.store, true), kept);
    }
  }
}

// The watchlist keeps at most 100 lists of 1,000 symbols: a body past both
// caps is cut at the write, and what the reply counts is what both reads
// give, unchanged by saving it again.
TEST_F(StoreReadBackTest, WatchlistPastTheCountCapsReadsBackWhatItCounted) {
  json lists = json::array();
  json first = json::array();
  for (int i = 0; i < 1001; ++i) first.push_back("sh" + std::to_string(600000 + i));
  lists.push_back({{"id", "big"}, {"items", first}});
  for (int i = 1; i <= 100; ++i) lists.push_back({{"id", "l" + std::to_string(i)}, {"symbols", {"sz000001"}}});
  auto saved = call("POST", "/user/watchlist", json{{"lists", lists}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body.substr(0, 200);
  EXPECT_EQ(json_of(saved)["list_count"], 100);
  EXPECT_EQ(json_of(saved)["symbol_count"], 1000 + 99);
  auto read = [&](bool strict) {
    test::HeaderList headers;
    if (strict) headers.emplace_back("X-Orvanta-Sync-Read", "1");
    auto r = call("GET", "/user/watchlist", "", headers);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    return json_of(r)["lists"];
  };
  const json got = read(false);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[0]["symbols"].size(), 1000u);
  EXPECT_EQ(read(true), got);
  ASSERT_EQ(call("POST", "/user/watchlist", json{{"lists", got}, {"allow_destructive", true}}.dump()).status, 200);
  EXPECT_EQ(read(false), got);
}

// A body is one JSON value and nothing after it: a NUL and junk after the
// value is refused by every store, and nothing is written.
TEST_F(StoreReadBackTest, ABodyWithBytesAfterTheValueIsRefused) {
  using namespace std::string_literals;
  struct Row {
    const char* method;
    const char* target;
    std::string body;
    const char* file;
  };
  const Row rows[] = {
      {"PUT", "/user_state/orv_save_load", "{\"store\":{\"a\":1}}\0junk"s, "orv_save_load.json"},
      {"PUT", "/user_state/orv_save_load", "{\"store\":{\"a\":1},\"x\":[2,{\"b\":3}]}\0{"s, "orv_save_load.json"},
      {"PUT", "/user_state/chart_layout", "{\"state\":{\"a\":1}}\0junk"s, "chart_layout.json"},
      {"PUT", "/user_state/chart_layout", "\xEF\xBB\xBF{\"state\":{}}\0"s, "chart_layout.json"},
      {"POST", "/user/notes", "{\"id\":\"n\"}\0junk"s, "notes.json"},
      {"POST", "/alerts/rules", "{\"id\":\"a\"}\0junk"s, "alert_rules.json"},
      {"POST", "/workspace/layouts", "{\"id\":\"l\"}\0junk"s, "workspace_layouts.json"},
      {"POST", "/user_state/signal_batches_sync", "{\"version\":1,\"snapshot\":null}\0"s, "signal_batches_sync.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " " + ::testing::PrintToString(row.body));
    auto reply = call(row.method, row.target, row.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], kBodyNotJson);
    EXPECT_FALSE(std::filesystem::exists(state_file(row.file)));
  }
}

// A byte-order mark is not part of a JSON text: a body that starts with one
// is refused by every store as any other text that is not JSON.
TEST_F(StoreReadBackTest, ABodyStartingWithAByteOrderMarkIsRefused) {
  struct Row {
    const char* method;
    const char* target;
    std::string body;
    const char* file;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Row rows[] = {
      {"PUT", "/user_state/orv_save_load", bom + R"({"store":{"a":1}})", "orv_save_load.json"},
      {"PUT", "/user_state/chart_layout", bom + R"({"state":{"a":1}})", "chart_layout.json"},
      {"POST", "/user/notes", bom + R"({"id":"n"})", "notes.json"},
      {"POST", "/alerts/rules", bom + R"({"id":"a"})", "alert_rules.json"},
      {"POST", "/workspace/layouts", bom + R"({"id":"l"})", "workspace_layouts.json"},
      {"POST", "/user_state/signal_batches_sync", bom + R"({"version":1,"snapshot":null})", "signal_batches_sync.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto reply = call(row.method, row.target, row.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(json_of(reply)["error"], kBodyNotJson);
    EXPECT_FALSE(std::filesystem::exists(state_file(row.file)));
    // Without the mark the same body is stored.
    EXPECT_EQ(call(row.method, row.target, row.body.substr(3)).status, 200) << row.target;
  }
}

}  // namespace
}  // namespace orv::user_data
