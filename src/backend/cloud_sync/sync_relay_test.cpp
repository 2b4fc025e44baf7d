/*
 * Checks the replies and input checks that the sync routes rely on, including some that come from
 * the account module. It covers the status chosen for each error code, the exact body of the
 * frozen reply, which JSON texts count as a body, the size limit and the bucket names.
 */
#include "backend/cloud_sync/sync_relay.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/account/account_relay.hpp"

namespace orv::cloud_sync {
namespace {

TEST(SyncRelayTest, CodedErrorStatuses) {
  // The code picks the status, and codes that fit no special rule, even an empty one, give 502.
  // Details after a colon do not change the choice: "secure_store_delete_failed:locked" is still
  // 500.
  const std::pair<const char*, unsigned> cases[] = {
      {"account_login_required", 401},
      {"login_required", 401},
      {"account_session_expired", 401},
      {"account_device_recovery_required", 403},
      {"account_device_recovery_forbidden", 403},
      {"secure_store_read_failed", 500},
      {"secure_store_delete_failed:locked", 500},
      {"session_expired secure_store", 401},  // the first rule wins
      {"account_signed_in_elsewhere", 502},
      {"account_session_changed", 502},
      {"account_network_failed:timeout", 502},
      {"sync_conflict_write_failed:File exists (os error 17)", 502},
      {"", 502},
  };
  for (auto [code, status] : cases) {
    auto r = account::account_error_response(code);
    EXPECT_EQ(r.status, status) << code;
    // Compared as parsed values, so member order plays no part; the whole code, with any detail
    // after the colon, must come back.
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"s", "error"}, {"code", code}})) << code;
    EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  }
  auto frozen = sync_reconcile_required_response();
  EXPECT_EQ(frozen.status, 423u);
  // Compared as raw text: nlohmann's default object type sorts its keys, so "code" comes before
  // "s" and "state".
  EXPECT_EQ(frozen.body, R"({"code":"sync_reconcile_required","s":"error","state":"frozen"})");
}

TEST(SyncRelayTest, JsonBodiesAndLimits) {
  using namespace std::string_view_literals;
  // Any single JSON value counts as a body, not just an object. The rows with a NUL are views with
  // an explicit length, since a plain literal would be cut at the NUL and look valid.
  const std::pair<std::string_view, bool> bodies[] = {
      {"{\"a\":1}\n", true}, {"null", true}, {" [1, 2]\t\r\n", true}, {"\"text\"", true},
      {"{\"a\":1} x", false}, {"", false}, {"{", false}, {"nul", false}, {"1 2", false},
      // The generic parser stops at a NUL: what follows it is not ignored here.
      {"{\"a\":1}\0x"sv, false}, {"null\0"sv, false},
      // It skips a leading byte-order mark, which is not part of a JSON text.
      {"\xEF\xBB\xBF{\"a\":1}", false}, {"\xEF\xBB\xBF null", false}};
  for (auto [text, ok] : bodies) {
    // The two functions report in opposite ways: the check returns a reply when it refuses, the
    // parser a value when it accepts. Both must reach the same verdict on each text.
    EXPECT_EQ(!check_account_json_text(text).has_value(), ok) << text;
    EXPECT_EQ(account::parse_account_json_body(text).has_value(), ok) << text;
    if (auto refused = check_account_json_text(text); !ok && refused) {
      EXPECT_EQ(refused->body, R"({"code":"invalid_json","s":"error"})");
    }
  }
  // The limit is inclusive: 104,857,600 bytes, which is 100 * 1024 * 1024, pass, and one byte more
  // gives 413.
  EXPECT_FALSE(account::check_request_body_limit(104'857'600, 104'857'600));
  auto over = account::check_request_body_limit(104'857'601, 104'857'600);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, R"({"code":"request_body_too_large","limit_bytes":104857600,"s":"error"})");
  for (const char* bucket : {"orv_charts", "orv_settings", "chart_session", "custom_indicators", "watchlist",
                             "watch_pools", "notes", "workspace", "workspace_tabs", "prefs"}) {
    EXPECT_TRUE(is_sync_bucket(bucket)) << bucket;
  }
  // Near misses: another case, a trailing blank, an empty name and names with path characters must
  // all fail, because the match is exact and nothing is trimmed or normalised.
  for (const char* bucket : {"Notes", "journal", "notes ", "", "../../delete", "notes/history"}) {
    EXPECT_FALSE(is_sync_bucket(bucket)) << bucket;
  }
}

}  // namespace
}  // namespace orv::cloud_sync
