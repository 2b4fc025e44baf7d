#include "backend/workspace/large_values.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/workspace_test_fixture.hpp"
#include "platform/http_extract.hpp"
#include "platform/utf8.hpp"
#include "support/run_task.hpp"
#include "support/test_paths.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

TEST(LargeValueIdTest, Forms) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"lv_abc123", true},
      {"lv_" + std::string(64, 'z'), true},
      {"lv_abc12", false},
      {"lv_" + std::string(65, 'a'), false},
      {"LV_abcdef", false},
      {"lv-abcdef", false},
      {"lv_abc_def", false},
      {"lv_abcDef", false},
      {"lv_abc.def", false},
      {"lv_abc/def", false},
      {"lv_../abc", false},
      {std::string("lv_abc\0def", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_large_value_id(c.id), c.ok) << c.id;
}

class LargeValuesTest : public WorkspaceRoutesTest {
 protected:
  std::string error_of(const test::HttpReply& r) { return json_of(r).value("error", ""); }
  std::filesystem::path values_dir() const { return data_.path() / "user_state" / "large_values"; }
};

TEST_F(LargeValuesTest, PutGetDeleteRoundTrip) {
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_value1").status, 404);
  auto r = call("PUT", "/user_state/large_values/lv_value1", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), Json({{"s", "ok"}}));
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  const std::string text = "第一行\n{\"not\":\"parsed\"";
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_value1", text).status, 200);
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  EXPECT_FALSE(r.header("x-orvanta-user-state-engine"));
  EXPECT_TRUE(large_value_file_exists(data_.path(), "lv_value1"));

  // Not text: refused, the old value stays.
  r = call("PUT", "/user_state/large_values/lv_value1", std::string("ab\xff", 3));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "存储内容必须是文本");
  EXPECT_EQ(*r.header("x-orvanta-user-state-engine"), "inproc-json-store");
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_value1").body, text);

  EXPECT_EQ(json_of(call("DELETE", "/user_state/large_values/lv_value1")), Json({{"s", "ok"}}));
  EXPECT_EQ(call("DELETE", "/user_state/large_values/lv_value1").status, 200);
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "存储内容不存在");
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  EXPECT_FALSE(large_value_file_exists(data_.path(), "lv_value1"));
}

TEST_F(LargeValuesTest, BadIdsNeverReachTheFolder) {
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_keep01", "x").status, 200);
  const auto before = folder_names(data_.path() / "user_state");
  for (const char* id : {"lv_..%2Fx12", "lv_a%2Fbcdef", "lv_abc%00def", "lv_abc.def", "lv_ABCDEF",
                         "lv_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    for (const char* method : {"PUT", "GET", "DELETE"}) {
      auto r = call(method, std::string("/user_state/large_values/") + id, "text");
      EXPECT_EQ(r.status, 400) << method << " " << id;
      EXPECT_EQ(error_of(r), "存储编号无效") << id;
    }
  }
  EXPECT_EQ(folder_names(data_.path() / "user_state"), before);
  EXPECT_EQ(folder_names(values_dir()), std::vector<std::string>{"lv_keep01.txt"});
}

TEST_F(LargeValuesTest, LimitIsInclusiveAndTheOldValueSurvives) {
  // Called directly: the boundary lies on the handler's own check, and the
  // bytes need not cross a socket.
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_big001", "old").status, 200);
  auto refused = test::run_task(
      [&] { return put_large_value(state_, "lv_big001", std::string(kLargeValueLimit + 1, 'a')); });
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(Json::parse(refused.body)["error"], "存储内容过大");
  EXPECT_EQ(file_bytes(values_dir() / "lv_big001.txt"), "old");
  auto stored =
      test::run_task([&] { return put_large_value(state_, "lv_big001", std::string(kLargeValueLimit, 'a')); });
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(std::filesystem::file_size(values_dir() / "lv_big001.txt"), kLargeValueLimit);
  std::filesystem::remove(values_dir() / "lv_big001.txt");
}

// A value file is read only when it is one the service could have written: a
// pipe under the name is refused at once instead of waited on forever, and so
// are a link, a file others may write and one past the value limit.
TEST_F(LargeValuesTest, AGetRefusesWhatThePutNeverWrites) {
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_value1", "kept").status, 200);
  const auto elsewhere = values_dir() / "lv_value1.txt";
  const struct {
    const char* id;
    std::function<void(const std::filesystem::path&)> plant;
  } cases[] = {
      {"lv_pipe001", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"lv_link001", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(elsewhere, p); }},
      {"lv_open001",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "theirs";
         ::chmod(p.c_str(), 0666);
       }},
      {"lv_huge001",
       [](const std::filesystem::path& p) {
         std::ofstream(p) << "x";
         std::filesystem::resize_file(p, kLargeValueLimit + 1);  // sparse: no disk used
       }},
  };
  for (const auto& c : cases) {
    c.plant(values_dir() / (std::string(c.id) + ".txt"));
    auto r = call("GET", std::string("/user_state/large_values/") + c.id);
    EXPECT_EQ(r.status, 500) << c.id << ": " << r.body.substr(0, 80);
    EXPECT_TRUE(error_of(r).starts_with("读取存储内容失败: ")) << c.id;
    EXPECT_EQ(json_of(r).value("code", ""), "store_read_failed") << c.id;
  }
}

// A storage failure of each method answers 500 with its code beside the text.
TEST_F(LargeValuesTest, StorageFailuresAnswerWithTheirCode) {
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_value1", "kept").status, 200);
  // A folder under the value's name: the write's rename and the delete's unlink fail.
  std::filesystem::create_directories(values_dir() / "lv_folder1.txt" / "inside");
  const struct {
    const char* method;
    const char* text;
    const char* code;
  } cases[] = {
      {"PUT", "保存存储内容失败: ", "store_write_failed"},
      {"GET", "读取存储内容失败: ", "store_read_failed"},
      {"DELETE", "删除存储内容失败: ", "store_delete_failed"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, "/user_state/large_values/lv_folder1", std::string(c.method) == "PUT" ? "new" : "");
    EXPECT_EQ(r.status, 500) << c.method << ": " << r.body;
    EXPECT_TRUE(error_of(r).starts_with(c.text)) << c.method << ": " << r.body;
    EXPECT_EQ(json_of(r).value("code", ""), c.code) << c.method;
    EXPECT_EQ(json_of(r).value("s", ""), "error") << c.method;
  }
  EXPECT_TRUE(std::filesystem::is_directory(values_dir() / "lv_folder1.txt" / "inside"));
}

// Over the socket, a value of several batches is read straight into them:
// characters across the batch ends survive, an ill-formed byte in the last
// batch refuses the value and the old one stays.
TEST_F(LargeValuesTest, ValuesOfSeveralBatchesCrossTheSocketWhole) {
  std::string value(2 * kLargeValueBatch + 12345, 'v');
  value.replace(kLargeValueBatch - 1, 3, "\xe4\xb8\xad");
  value.replace(2 * kLargeValueBatch - 2, 4, "\xf0\x9f\x98\x80");
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_batch1", value).status, 200);
  // A value this large is answered from its file, with the same headers.
  auto got = call("GET", "/user_state/large_values/lv_batch1");
  EXPECT_TRUE(got.body == value);
  EXPECT_EQ(*got.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*got.header("cache-control"), "no-store");
  EXPECT_EQ(*got.header("content-length"), std::to_string(value.size()));
  std::string bad = value;
  bad[2 * kLargeValueBatch + 100] = '\xff';
  auto r = call("PUT", "/user_state/large_values/lv_batch1", bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "存储内容必须是文本");
  EXPECT_TRUE(file_bytes(values_dir() / "lv_batch1.txt") == value);
  EXPECT_EQ(folder_names(values_dir()), std::vector<std::string>{"lv_batch1.txt"});
}

// A put over a value frees the old one's storage after its reply: its hold is
// let go (no descriptor stays open), and a pipe planted under the value's name
// is replaced without stalling the put.
TEST_F(LargeValuesTest, ReplacedValuesAreLetGoAfterThePut) {
  // Descriptors on the values' folder only: the service opens others of its
  // own (logs, connections) at times of its choosing.
  const auto held = [&] {
    for (int i = 0; i < 500 && test::open_descriptor_count(values_dir()) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::open_descriptor_count(values_dir());
  };
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_swap01", std::string(1 << 20, 'a')).status, 200);
  ASSERT_EQ(held(), 0u);
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_swap01", "new").status, 200);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_swap01").body, "new");

  ASSERT_EQ(::mkfifo((values_dir() / "lv_pipe01.txt").c_str(), 0600), 0);
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_pipe01", "text").status, 200);
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_pipe01").body, "text");
}

// The piecewise check against the whole-text check, over texts built from
// well-formed and ill-formed sequences and cut at random places.
TEST(Utf8PieceCheckTest, AgreesWithTheWholeTextCheckHoweverTheTextIsCut) {
  const std::vector<std::string> parts = {
      "a", "\x7f", "\xc2\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",  // well-formed
      "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",  // overlong, surrogate, too high
      "\x80", "\xe4\xb8", "\xf0\x9f\x98", "\xff"};  // stray, cut short
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    const bool clean = round % 2 == 0;  // half of the texts well-formed only
    for (int i = 0; i < n; ++i) text += parts[rng() % (clean ? 6 : parts.size())];
    Utf8PieceCheck check;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t len = std::min<std::size_t>(text.size() - at, rng() % 5);
      check.feed(std::string_view(text).substr(at, len));
      at += len;
    }
    ASSERT_EQ(check.finish(), is_valid_utf8(text)) << ::testing::PrintToString(text);
  }
}

// A request body that arrives in the given pieces, optionally breaking after
// `fail_after` pieces.
class PieceBody final : public http::BodyStream {
 public:
  PieceBody(std::vector<std::string> pieces, std::optional<std::uint64_t> announced, std::size_t fail_after)
      : pieces_(std::move(pieces)), announced_(announced), fail_after_(fail_after) {}
  Task<Result<std::string>> next_chunk() override {
    if (next_ == fail_after_) co_return fail("body_read_failed", "connection reset");
    if (next_ >= pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }
  std::optional<std::uint64_t> announced_length() const override { return announced_; }

 private:
  std::vector<std::string> pieces_;
  std::optional<std::uint64_t> announced_;
  std::size_t fail_after_, next_ = 0;
};

// The put as it was before it streamed: the whole body through the extractor,
// then the checks, then one atomic write.
Task<http::Response> whole_body_put(AppStateHandle state, std::string id, http::Request& req) {
  auto body = co_await http::read_body_bytes(req);
  if (!body) co_return std::move(body.error());
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  if (body->size() > kLargeValueLimit) co_return user_data::store_error_response(413, "存储内容过大");
  if (!is_valid_utf8(*body)) co_return user_data::store_error_response(400, "存储内容必须是文本");
  if (auto e = write_state_file_atomically(*path, *body, "large_value")) {
    co_return user_data::store_failure_reply(user_data::kStoreWriteFailed, "保存存储内容失败: " + e->text,
                                             user_data::kUserStateEngineHeader, user_data::kInprocJsonStore);
  }
  http::Response res;
  res.body = R"({"s":"ok"})";
  res.headers.set("content-type", "application/json");
  co_return res;
}

// Everything a put leaves behind: the reply, and every file under user_state.
// Folders are left out: a value refused after its first batch went to disk
// leaves the folder made for it, empty.
std::string put_outcome(const http::Response& res, const std::filesystem::path& data_dir) {
  std::string out = std::to_string(res.status) + "\n" + res.body + "\n";
  for (const auto& h : res.headers) out += h.name + ": " + h.value + "\n";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data_dir / "user_state", ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string bytes = test::read_file_or_empty(it->path());
    out += std::filesystem::relative(it->path(), data_dir).string() + " " + std::to_string(bytes.size()) + " " +
           std::to_string(std::hash<std::string>{}(bytes)) + "\n";
  }
  return out;
}

// The streamed put against the whole-body put: the same reply and the same
// files for every body, cut, limit and failure, including batches that split a
// character and values that fail after a first batch was written.
TEST_F(LargeValuesTest, StreamedPutMatchesTheWholeBodyPut) {
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    std::size_t piece;  // 0: random cuts
    std::size_t limit = SIZE_MAX;
    bool announce = true;
    std::size_t fail_after = SIZE_MAX;
    bool blocked = false;  // the value's name is taken by a folder
  };
  std::string big(kLargeValueBatch + 5000, 'v');
  big.replace(kLargeValueBatch - 1, 3, "\xe4\xb8\xad");  // a character across the first batch's end
  std::string big_bad = big;
  big_bad[kLargeValueBatch + 100] = '\xff';  // ill-formed after a batch went to the file
  // Three batches: one is written while the next arrives.
  std::string huge(2 * kLargeValueBatch + 1000, 'w');
  std::string huge_bad = huge;
  huge_bad[100] = '\xc0';  // ill-formed in the first batch, more batches follow
  std::vector<Case> cases = {
      {"empty", "lv_case01", "", 64},
      {"text", "lv_case01", "第一行\n{\"not\":\"parsed\"", 1},
      {"random cuts", "lv_case01", std::string(100000, 'x') + "中文" + std::string(5000, 'y'), 0},
      {"across batches", "lv_case01", big, 65536},
      {"one piece", "lv_case01", big, big.size()},
      {"ill-formed late", "lv_case01", big_bad, 65536},
      {"ill-formed end", "lv_case01", "abc\xe4\xb8", 2},
      {"bad id", "lv_Case01", "text", 2},
      {"over limit, announced", "lv_case01", std::string(1500, 'a'), 100, 1000},
      {"over limit, not announced", "lv_case01", std::string(1500, 'a'), 100, 1000, false},
      {"at the limit", "lv_case01", std::string(1000, 'a'), 100, 1000, false},
      {"three batches", "lv_case01", huge, 65536},
      {"ill-formed early", "lv_case01", huge_bad, 65536},
      {"broken after a batch", "lv_case01", huge, 65536, SIZE_MAX, true, 200},
      {"broken, not announced", "lv_case01", huge, 65536, SIZE_MAX, false, 300},
      {"blocked", "lv_case01", "text", 3, SIZE_MAX, true, SIZE_MAX, true},
      {"blocked, big", "lv_case01", big, 65536, SIZE_MAX, true, SIZE_MAX, true},
  };
  std::mt19937 rng(5);
  const std::size_t table = cases.size();
  for (int fuzz = 0; fuzz < 16; ++fuzz) {
    std::string body;
    const char* parts[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\n", "\xe4\xb8"};
    for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) body += parts[rng() % (fuzz % 3 == 0 ? 6 : 5)];
    cases.push_back({"fuzz " + std::to_string(fuzz), "lv_fuzz01", body, 0, rng() % 2 ? SIZE_MAX : 900, rng() % 2 == 0});
  }
  const auto values = values_dir();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (bool fresh : {true, false}) {
      if (!fresh && i >= table) continue;  // random bodies: over a fresh folder only
      std::vector<std::string> pieces;
      std::mt19937 cut(static_cast<unsigned>(c.body.size()));
      for (std::size_t at = 0; at < c.body.size();) {
        std::size_t n = c.piece ? c.piece : 1 + cut() % 3000;
        pieces.push_back(c.body.substr(at, n));
        at += n;
      }
      std::string outcome[2];
      for (int run = 0; run < 2; ++run) {
        std::filesystem::remove_all(data_.path() / "user_state");
        if (!fresh && !c.blocked) put_file(values / (c.id + ".txt"), "old value");
        if (c.blocked) std::filesystem::create_directories(values / (c.id + ".txt") / "inside");
        http::Request req;
        req.method = "PUT";
        req.body_limit = c.limit;
        req.body = std::make_shared<PieceBody>(pieces, c.announce ? std::optional<std::uint64_t>(c.body.size())
                                                                  : std::nullopt,
                                               c.fail_after);
        auto res = test::run_task([&]() -> Task<http::Response> {
          return run == 0 ? whole_body_put(state_, c.id, req) : put_large_value(state_, c.id, req);
        });
        outcome[run] = put_outcome(res, data_.path());
      }
      EXPECT_EQ(outcome[1], outcome[0]) << c.name << (fresh ? " (fresh)" : " (over an old value)");
    }
  }
}

}  // namespace
}  // namespace orv::workspace
