#include "update_platform/update_check_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/diagnostics_test_fixture.hpp"
#include "backend/diagnostics/update_check.hpp"
#include "support/compressed_reply.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "update_platform/update_platform.hpp"

namespace orv {
namespace {

using Json = nlohmann::json;

class UpdateCheckRoute : public diagnostics::testing::DiagnosticsRouteTest {
 protected:
  UpdateCheckRoute() { update::install_update_check_rules(); }

  Json check(const test::FakeReply& reply) {
    test::FakeHttpServer update_server([&](const test::FakeRequest& r) {
      EXPECT_EQ(r.header("cache-control"), "no-cache");
      return reply;
    });
    test::ScopedEnv env;
    env.set("ORVANTA_UPDATE_SOURCE_URL", update_server.base_url() + "/app/update/latest");
    const auto got = get("/app/update/check");
    EXPECT_EQ(got.status, 200);
    return Json::parse(got.body);
  }
  static test::FakeReply manifest(const Json& m) { return {200, "", {{"Content-Type", "application/json"}}, m.dump()}; }

  const std::string app_key = update::this_platform_keys().preferred;
  const std::string plain_key = update::this_platform_keys().fallback;
};

TEST_F(UpdateCheckRoute, PicksThisBuildsKeys) {
  // The preferred key lacks a signature: the fallback key is chosen, its
  // version taken from the package name.
  const Json m = {{"version", "9.9.9"},
                  {"notes", "top notes"},
                  {"platforms",
                   {{app_key, {{"url", "https://x/p.tar"}}},
                    {plain_key, {{"url", "https://x/orvanta_0.2.0_linux.tgz?sig=1"}, {"signature", "s"}}}}}};
  const Json r = check(manifest(m));
  EXPECT_EQ(r["source"]["selected_platform"], plain_key);
  EXPECT_EQ(r["source"]["platform_available"], true);
  EXPECT_EQ(r["latest_version"], "0.2.0");
  EXPECT_EQ(r["update_available"], true);
  EXPECT_EQ(r["latest"]["notes"], "");  // the top version is not the platform's
  EXPECT_FALSE(r["source"].contains("last_error"));
}

TEST_F(UpdateCheckRoute, ManifestLevelVersionOnlyWithoutOtherKeys) {
  Json m = {{"version", "1.0.0"}, {"notes", "n"}, {"platforms", {{plain_key, {{"url", "u"}, {"signature", "s"}}}}}};
  Json r = check(manifest(m));
  EXPECT_EQ(r["latest_version"], "1.0.0");
  EXPECT_EQ(r["update_available"], true);
  EXPECT_EQ(r["latest"]["notes"], "n");
  m["platforms"]["windows-x86_64-nsis"] = {{"url", "w"}, {"signature", "s"}};
  r = check(manifest(m));
  EXPECT_EQ(r["latest_version"], "0.1.67");
  EXPECT_EQ(r["update_available"], false);
  // The darwin keys of another build are never chosen.
  r = check(manifest({{"version", "2.0.0"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}));
  EXPECT_EQ(r["source"]["platform_available"], false);
  EXPECT_EQ(r["update_available"], false);
}

TEST_F(UpdateCheckRoute, FailuresAreReportedInSource) {
  EXPECT_EQ(check({404, "", {}, "nope"})["source"]["last_error"], "update_manifest_http_404");
  const Json none = check({204, "", {}, ""});
  EXPECT_FALSE(none["source"].contains("last_error"));
  EXPECT_EQ(none["latest"]["platforms"].size(), 3u);
  EXPECT_EQ(check({200, "", {}, "{"})["source"]["last_error"].get<std::string>().substr(0, 22), "update_manifest_json: ");
  // A manifest padded past the cap and sent compressed is not read whole.
  EXPECT_EQ(check(test::padded_gzip_reply(R"({"version":"1.0.0"})", kJsonReplyCap + 1))["source"]["last_error"],
            "update_manifest_fetch: reply larger than " + std::to_string(kJsonReplyCap) + " bytes");

  diagnostics::update_fetch_limit() = std::chrono::milliseconds(200);
  test::FakeReply slow{200, "", {}, "{}"};
  slow.head_delay = std::chrono::milliseconds(800);
  const Json timed_out = check(slow);
  diagnostics::update_fetch_limit() = std::chrono::milliseconds(15000);
  EXPECT_EQ(timed_out["source"]["last_error"].get<std::string>().substr(0, 23), "update_manifest_fetch: ");
  EXPECT_EQ(timed_out["update_available"], false);
}

// A status that is not a manifest's ends the fetch at the head: the body that
// follows it (past the cap, or dripping past the fetch's limit) is never
// waited for, and the error names the status.
TEST_F(UpdateCheckRoute, AnErrorStatusEndsTheFetchAtItsHead) {
  const test::FakeReply past_cap = test::padded_gzip_reply(R"({"error":"busy"})", kJsonReplyCap + 1, 503);
  test::FakeReply dripping{500, "", {}, std::string(40, 'x')};
  dripping.dribble_bytes = 1;
  dripping.dribble_delay = std::chrono::milliseconds(100);
  const struct {
    const char* name;
    test::FakeReply reply;
    std::string error;
  } cases[] = {
      {"a body past the cap", past_cap, "update_manifest_http_503"},
      {"a body that drips past the limit", dripping, "update_manifest_http_500"},
  };
  diagnostics::update_fetch_limit() = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = check(c.reply);
    EXPECT_EQ(r["source"]["last_error"], c.error);
    EXPECT_EQ(r["update_available"], false);
  }
  diagnostics::update_fetch_limit() = std::chrono::milliseconds(15000);
}

// The manifest is handed back in the reply, which is written once per level:
// one nested past the cap is refused as not JSON, one at the cap is passed on.
TEST_F(UpdateCheckRoute, ManifestsNestedPastTheCapAreNotJson) {
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    const std::string body = R"({"version":"1.0.0","deep":)" + test::nested_arrays(depth - 1) + "}";
    const Json r = check({200, "", {{"Content-Type", "application/json"}}, body});
    if (refused) {
      EXPECT_EQ(r["source"]["last_error"], "update_manifest_json: " + json_nesting_error(body));
      EXPECT_FALSE(r["latest"].contains("deep"));
    } else {
      EXPECT_FALSE(r["source"].contains("last_error"));
      EXPECT_EQ(r["latest"]["deep"], Json::parse(body)["deep"]);
    }
  }
}

TEST_F(UpdateCheckRoute, Settings) {
  test::ScopedEnv env;
  env.set("ORVANTA_UPDATE_SOURCE_URL", "   ").set("ORVANTA_UPDATE_ENDPOINT", "https://elsewhere/x");
  env.set("ORVANTA_UPDATE_CHANNEL", " beta ");
  EXPECT_EQ(diagnostics::update_source_setting(), "https://update.orvanta.invalid/app/update/latest");
  EXPECT_EQ(diagnostics::update_channel_setting(), "beta");
  env.set("ORVANTA_UPDATE_SOURCE_URL", std::nullopt).set("ORVANTA_UPDATE_CHANNEL", std::nullopt);
  EXPECT_EQ(diagnostics::update_source_setting(), "https://elsewhere/x");
  EXPECT_EQ(diagnostics::update_channel_setting(), "official");
}

}  // namespace
}  // namespace orv
