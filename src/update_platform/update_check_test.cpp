/*
 * Runs check_update_body against a local HTTP server and compares both the JSON it returns and the
 * lines it logs. Each test starts the server first, because the endpoint override is built from
 * its base URL, then passes a Recorded sink and the current version 0.1.67 to the check. One test
 * swaps the served manifest from case to case; the other has the server answer 404 and expects the
 * error text in both the result and the log.
 */
#include "update_platform/update_check.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"

namespace orv::update {
namespace {

using nlohmann::json;

// Collects log lines for one check. The sink captures this object by address, so the object must
// outlive every copy of the sink.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;
  UpdateLog sink() {
    return [this](std::string_view m) {
      std::lock_guard lock(mu);
      // Stores an owned copy, since the view need not stay valid after the call.
      lines.emplace_back(m);
    };
  }
};

// Builds one member of "platforms", keyed for the machine running the test, without outer braces.
// A non-empty `extra` must start with a comma, as it is placed straight after the signature.
std::string entry_json(const std::string& extra) {
  return "\"" + this_platform_keys().preferred + "\":{\"url\":\"https://c/orvanta.tar.gz\",\"signature\":\"c2ln\"" +
         extra + "}";
}

TEST(UpdateCheck, RepliesByOutcome) {
  std::string manifest;
  // Guards `manifest`, which the loop rewrites while the server's handler may read it.
  std::mutex mu;
  test::FakeHttpServer server([&](const test::FakeRequest&) {
    std::lock_guard lock(mu);
    test::FakeReply reply;
    reply.body = manifest;
    return reply;
  });
  env::ScopedOverride endpoint({{"ORVANTA_UPDATE_ENDPOINT", server.base_url() + "/app/update/latest"}});

  struct Case {
    const char* name;
    std::string manifest;
    // Without an update, notes are "" and the package keys are absent. With one, a value that
    // can't be given is null: entry 0.1.68 under manifest 0.1.69 reports latest_version 0.1.68
    // with null notes, because the manifest's notes belong to another version.
    json expected;
  } cases[] = {
      {"the current version itself",
       R"({"version":"0.1.67","notes":"n","pub_date":"2026-01-01","platforms":{)" +
           entry_json(R"(,"version":"0.1.67")") + "}}",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.67"},
        {"update_available", false}, {"notes", ""}, {"pub_date", nullptr}}},
      {"a newer entry without digest and size",
       R"({"version":"0.1.60","platforms":{)" + entry_json(R"(,"version":"0.1.68","notes":"entry notes")") + "}}",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.68"},
        {"update_available", true}, {"notes", "entry notes"}, {"pub_date", nullptr}, {"notes_version", "0.1.68"},
        {"package_url", "https://c/orvanta.tar.gz"}, {"sha256", nullptr}, {"size_bytes", nullptr}}},
      {"object notes fall back to the manifest's for the same version",
       R"({"version":" 0.1.68 ","notes":"manifest notes","pub_date":"d","platforms":{)" +
           entry_json(R"(,"version":"0.1.68","notes":{"zh":"x"},"sha256":"ab","size_bytes":7)") + "}}",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.68"},
        {"update_available", true}, {"notes", "manifest notes"}, {"pub_date", "d"}, {"notes_version", "0.1.68"},
        {"package_url", "https://c/orvanta.tar.gz"}, {"sha256", "ab"}, {"size_bytes", 7}}},
      {"the manifest's version is trimmed of Unicode white space too",
       R"({"version":"\u3000 0.1.68\u00a0","notes":"manifest notes","platforms":{)" +
           entry_json(R"(,"version":"0.1.68")") + "}}",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.68"},
        {"update_available", true}, {"notes", "manifest notes"}, {"pub_date", nullptr}, {"notes_version", "0.1.68"},
        {"package_url", "https://c/orvanta.tar.gz"}, {"sha256", nullptr}, {"size_bytes", nullptr}}},
      {"manifest notes of another version are not shown",
       R"({"version":"0.1.69","notes":"manifest notes","platforms":{)" + entry_json(R"(,"version":"0.1.68")") + "}}",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.68"},
        {"update_available", true}, {"notes", nullptr}, {"pub_date", nullptr}, {"notes_version", "0.1.68"},
        {"package_url", "https://c/orvanta.tar.gz"}, {"sha256", nullptr}, {"size_bytes", nullptr}}},
      {"newer releases only for other platforms",
       R"({"version":"9.0.0","platforms":{"windows-x86_64-nsis":{"url":"https://c/w","signature":"s"}}})",
       {{"s", "ok"}, {"configured", true}, {"current_version", "0.1.67"}, {"latest_version", "0.1.67"},
        {"update_available", false}, {"notes", ""}, {"pub_date", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      manifest = c.manifest;
    }
    // Fresh for each case, so the line count below covers a single check.
    Recorded log;
    auto r = check_update_body({"0.1.67", log.sink(), {}});
    ASSERT_TRUE(r) << r.error().message;
    // Comparing parsed values ignores key order and spacing, yet a missing key still differs from
    // a null one.
    EXPECT_EQ(json::parse(*r), c.expected);
    EXPECT_EQ(r->find("c2ln"), std::string::npos) << "the signature is never part of the reply";
    // Stops here on a wrong count, before the lines are indexed.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "check_start current_version=0.1.67 endpoint_configured=true pubkey_configured=true");
    // Only the prefix is compared because the elapsed time varies. The version can be fixed in the
    // text since each case with an update selects 0.1.68.
    EXPECT_TRUE(log.lines[1].starts_with(c.expected["update_available"].get<bool>()
                                             ? "check_ok update_available=true latest_version=0.1.68 elapsed_ms="
                                             : "check_ok update_available=false elapsed_ms="))
        << log.lines[1];
  }
}

TEST(UpdateCheck, FetchFailureFailsTheCommandAndIsLoggedOnce) {
  test::FakeHttpServer server([](const test::FakeRequest&) {
    test::FakeReply reply;
    // Given for any path, so the failure comes from the status alone.
    reply.status = 404;
    return reply;
  });
  env::ScopedOverride endpoint({{"ORVANTA_UPDATE_ENDPOINT", server.base_url() + "/missing"}});
  Recorded log;
  auto r = check_update_body({"0.1.67", log.sink(), {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "读取更新清单失败 HTTP 404 Not Found");
  // One start line and one error line: a second report of the same failure would raise the count.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "check_error stage=manual_manifest error=读取更新清单失败 HTTP 404 Not Found");
}

}  // namespace
}  // namespace orv::update
