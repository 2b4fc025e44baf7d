/*
 * Pins what the upload helpers give back, with no network exchange: a status and body, a failure
 * kind or a raw text goes in, and the classified result, the route reply or the cleaned text is
 * compared. One table pairs upstream replies with the expected kind and detail, another pairs
 * failure kinds with the status the route answers. The nesting test feeds the same nested value
 * through a failed and a successful reply. The tests share no state, so their order does not
 * matter.
 */
#include "backend/diagnostics/package_upload.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/deep_json.hpp"

namespace orv::diagnostics {
namespace {

using Json = nlohmann::json;
using namespace std::string_view_literals;

TEST(PackageUpload, ReplyClassification) {
  struct Case {
    int status;
    std::string_view body;
    const char* kind;  // "" : success
    // Null leaves the wording unchecked and compares the kind alone; success rows leave the loop
    // before this is read.
    const char* detail;
  };
  // The sv suffix on the NUL row keeps the text after the NUL: as a plain C string the body would
  // end at {"ok":1} and pass. That object is 8 characters long, so the error names column 9. The
  // rows also fix how a detail is worded: a "message" or "error" string is written bare, a string
  // directly under "detail" keeps its JSON quotes, and {"error":7} gives the whole body because 7
  // is not a string.
  const Case cases[] = {
      {200, R"({"upload_id":"u1"})", "", ""},
      {200, "[1]", "", ""},
      {200, "", "invalid_reply", nullptr},
      {502, "<html>bad gateway</html>", "invalid_reply", nullptr},
      // A value with more after it, or a byte-order mark before it, is not one JSON text.
      {200, "{\"ok\":1}\0garbage"sv, "invalid_reply",
       "上传响应不是合法 JSON: syntax error while parsing value - unexpected NUL byte after the value; expected end "
       "of input at line 1 column 9"},
      {200, "\xEF\xBB\xBF{\"ok\":1}", "invalid_reply", nullptr},
      {500, "\xEF\xBB\xBF{\"detail\":\"x\"}", "invalid_reply", nullptr},
      {500, R"({"detail":{"message":"x"}})", "http_status", "HTTP 500 Internal Server Error: x"},
      {555, R"({"detail":"y"})", "http_status", "HTTP 555 <unknown status code>: \"y\""},
      // Phrases some servers use that HTTP does not define.
      {599, R"({"detail":"z"})", "http_status", "HTTP 599 <unknown status code>: \"z\""},
      {499, R"({"detail":"z"})", "http_status", "HTTP 499 <unknown status code>: \"z\""},
      {425, R"({"detail":"z"})", "http_status", "HTTP 425 Too Early: \"z\""},
      {400, R"({"detail":"bad file"})", "bad_request", "\"bad file\""},
      {401, R"({"error":"expired"})", "unauthorized", "expired"},
      {403, R"({"detail":null})", "forbidden", "null"},
      {404, R"({"detail":{"error":"nf"}})", "not_found", "nf"},
      {409, R"({"error":"dup"})", "conflict", "dup"},
      {409, R"({"error":7})", "conflict", R"({"error":7})"},
      {426, R"({"message":"old"})", "upgrade_required", "old"},
      {429, R"({})", "too_many_requests", "{}"},
  };
  for (const auto& c : cases) {
    auto r = classify_upload_reply(c.status, c.body);
    if (*c.kind == '\0') {
      EXPECT_TRUE(r.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(r.error().detail, c.detail) << c.body;
    }
  }
}

// A failure reply's detail is written out as its text and a success reply's
// ids are copied, both recursing once per level: a reply nested past the cap
// is not JSON, whatever its status; one at the cap is read as before.
TEST(PackageUpload, RepliesNestedPastTheCapAreInvalid) {
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The enclosing object is a level of its own, so depth - 1 arrays bring the whole text to
    // exactly depth.
    const std::string inner = test::nested_arrays(depth - 1);
    const std::string failure = "{\"detail\":" + inner + "}";
    const std::string success = "{\"upload_id\":" + inner + "}";
    auto failed = classify_upload_reply(500, failure);
    auto passed = classify_upload_reply(200, success);
    // Status 500 fails at either depth; the cap only changes the kind and the detail.
    ASSERT_FALSE(failed.has_value());
    if (refused) {
      EXPECT_EQ(failed.error().kind, "invalid_reply");
      EXPECT_EQ(failed.error().detail, "上传响应不是合法 JSON: " + json_nesting_error(failure));
      ASSERT_FALSE(passed.has_value());
      EXPECT_EQ(passed.error().kind, "invalid_reply");
      EXPECT_EQ(passed.error().detail, "上传响应不是合法 JSON: " + json_nesting_error(success));
      continue;
    }
    EXPECT_EQ(failed.error().kind, "http_status");
    EXPECT_EQ(failed.error().detail, "HTTP 500 Internal Server Error: " + inner);
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(passed->dump(), success);
  }
}

TEST(PackageUpload, FailureRepliesByKind) {
  struct Case {
    const char* kind;
    unsigned status;
  };
  // The kinds named after an upstream 4xx status keep that number, network and http_status both
  // become 502, and invalid_reply becomes 400.
  for (const Case c : {Case{"network", 502}, Case{"bad_request", 400}, Case{"unauthorized", 401},
                       Case{"forbidden", 403}, Case{"not_found", 404}, Case{"conflict", 409},
                       Case{"too_many_requests", 429}, Case{"upgrade_required", 426}, Case{"http_status", 502},
                       Case{"invalid_reply", 400}}) {
    const auto reply = upload_failure_reply({c.kind, "secret detail"}, "diagnostics_upload_failed");
    EXPECT_EQ(reply.status, c.status) << c.kind;
    EXPECT_EQ(*reply.headers.find("content-type"), "application/json; charset=utf-8");
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["s"], "error");
    EXPECT_EQ(body["error"], "diagnostics_upload_failed");
    EXPECT_FALSE(body["message"].get<std::string>().empty());
    EXPECT_EQ(reply.body.find("secret detail"), std::string::npos);
  }
  EXPECT_EQ(Json::parse(upload_failure_reply({"network", ""}, "x").body)["message"], "网络连接异常，请检查网络后重试");
}

TEST(PackageUpload, BoundaryAndBody) {
  const std::string b = multipart_boundary();
  // 4 x 16 digits plus 3 hyphens make 67.
  EXPECT_EQ(b.size(), 67u);
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{16}(-[0-9a-f]{16}){3}")));
  EXPECT_NE(multipart_boundary(), b);
  EXPECT_EQ(auth_service_url("https://a.example//", "/auth/diagnostics/upload"),
            "https://a.example/auth/diagnostics/upload");
}

TEST(PackageUpload, TextCleaners) {
  EXPECT_EQ(clean_multiline_text("  a\r\nb", 8000), "a\nb");
  // The limit applies before the trim: two spaces and the "a" use up the 3, then the spaces go.
  EXPECT_EQ(clean_multiline_text("  a\r\nb", 3), "a");
  EXPECT_EQ(clean_multiline_text("\x01\x7f\t", 10), "");
  EXPECT_EQ(clean_multiline_text("\u3000中文\u00a0", 10), "中文");
  EXPECT_EQ(clean_single_line_text("\tname\n", 160, "screenshot"), "name");
  EXPECT_EQ(clean_single_line_text("   ", 160, "screenshot"), "screenshot");
  // Here the trim comes before the cut, so a space that the cut leaves at the end stays.
  EXPECT_EQ(clean_single_line_text("ab cd", 3, ""), "ab ");
  EXPECT_EQ(clean_single_line_text("line\none", 64, ""), "lineone");
  // The limit counts characters, not bytes: each of these takes 3 bytes in UTF-8, and two come
  // through whole.
  EXPECT_EQ(clean_single_line_text("截图一二三", 2, ""), "截图");
}

}  // namespace
}  // namespace orv::diagnostics
