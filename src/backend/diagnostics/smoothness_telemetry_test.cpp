#include "backend/diagnostics/smoothness_telemetry.hpp"

#include <gtest/gtest.h>

#include "backend/core/http_client.hpp"
#include "support/compressed_reply.hpp"
#include "support/fake_http_server.hpp"

namespace orv::diagnostics {
namespace {

// A batch the service refuses is reported by the refusal's status, whatever
// its body: one past the reply cap (sent compressed, small on the wire) is
// never read, so it cannot turn the refusal into an oversized reply.
TEST(SmoothnessUpload, ARefusalIsReportedByItsStatusWhateverItsBody) {
  const struct {
    const char* name;
    test::FakeReply reply;
  } cases[] = {
      {"a plain refusal", test::FakeReply{429, "", {}, R"({"error":"slow down"})"}},
      {"a refusal past the cap", test::padded_gzip_reply(R"({"error":"busy"})", kSmallReplyCap + 1, 503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHttpServer service([&](const test::FakeRequest&) { return c.reply; });
    auto sent = smoothness_upload_one(R"({"schema":"test"})", service.base_url() + "/auth/telemetry/batch", "0.1.0");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "telemetry_http_status") << sent.error().message;
  }
}

}  // namespace
}  // namespace orv::diagnostics
