/*
 * Drives the diagnostics and feedback routes end to end through a test fixture, with a fake
 * account service standing in for the upload target. Tests write log files or script service
 * replies, call a route, then inspect the HTTP answer, the multipart form the service received, or
 * the archive as the system tar tool unpacks it. They pin down what is masked, the order of form
 * parts and archive members, and which failure maps to which status and error name. Scripted
 * replies must be in place before the request that uses them. A last group checks the base64
 * decoder directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/diagnostics_test_fixture.hpp"
#include "backend/diagnostics/feedback_package.hpp"
#include "platform/png_encode.hpp"
#include "platform/process_launch.hpp"

namespace orv {
namespace {

using Json = nlohmann::json;
using diagnostics::testing::DiagnosticsRouteTest;
using diagnostics::testing::kRunToken;

// The parts of a multipart/form-data body in order: name → (headers, data).
struct FormPart {
  // Both head and data are raw bytes; data may be a whole tar with NUL bytes in it, which
  // std::string carries unchanged.
  std::string name, head, data;
};
// Walks from delimiter to delimiter, splitting each part at its first blank line. It expects a
// well-formed body, since the searches for the blank line, the next delimiter and the name are not
// checked for failure.
std::vector<FormPart> parse_form(const std::string& body, const std::string& boundary) {
  std::vector<FormPart> out;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  for (;;) {
    const size_t at = body.find(delim, pos);
    if (at == std::string::npos) break;
    size_t start = at + delim.size();
    // The closing delimiter is the boundary followed by two dashes, so it ends the list instead of
    // starting a part.
    if (body.compare(start, 2, "--") == 0) break;
    start += 2;  // CR LF
    const size_t head_end = body.find("\r\n\r\n", start);
    // The CR LF before a delimiter belongs to the delimiter, not to the data. For an empty value
    // the match falls at head_end + 4, which makes the length below 0.
    const size_t next = body.find("\r\n" + delim, head_end);
    FormPart p;
    p.head = body.substr(start, head_end - start);
    p.data = body.substr(head_end + 4, next - head_end - 4);
    // The 6 is the length of the text name=" itself. The first match is taken, and filename="
    // contains the same text, so the name must come before the file name in the header.
    const size_t n = p.head.find("name=\"") + 6;
    p.name = p.head.substr(n, p.head.find('"', n) - n);
    out.push_back(std::move(p));
    // Skips that CR LF, so the next search finds the delimiter that ended this part right at pos.
    pos = next + 2;
  }
  return out;
}

// Runs a program with its output sent to a file in dir and returns what the file holds. The exit
// code goes to code when the caller passes one, with -1 if the run itself failed.
std::string run_tool(const std::vector<std::string>& argv, const std::filesystem::path& dir, int* code = nullptr) {
  const auto out = dir / "tool.out";
  // Calls in one test share this file name; removing it first keeps a failed run from handing back
  // the previous call's output.
  std::filesystem::remove(out);
  proc::LaunchSpec spec;
  spec.argv = argv;
  spec.output = out;
  auto st = proc::run_and_wait(spec, std::chrono::seconds(60));
  if (code != nullptr) *code = st ? st->code : -1;
  return test::read_file_or_empty(out);
}

class DiagnosticsRoutes : public DiagnosticsRouteTest {
 protected:
  // Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
  // that returns a string.
  std::string boundary_of(const test::FakeRequest& r) {
    const std::string ct = r.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(ct.substr(0, prefix.size()), prefix);
    return ct.substr(prefix.size());
  }
};

// The shell keeps launcher.log and its environment record in <data>/runtime
// also when the logs are elsewhere, as here: the package takes them from there.
TEST_F(DiagnosticsRoutes, PackageTakesTheShellFilesFromTheRuntimeFolder) {
  // If both folders were the same, the second snapshot written below would overwrite the first and
  // the test would prove nothing.
  ASSERT_NE(logs_.path(), data_.path() / "runtime");
  std::filesystem::create_directories(data_.path() / "runtime");
  std::ofstream(data_.path() / "runtime" / "launcher.log") << "[1] started\n";
  std::ofstream(data_.path() / "runtime" / "environment_snapshot.json") << R"({"from":"runtime folder"})";
  // A decoy under the same file name. The two differ only in their value, so the content found in
  // the archive tells which folder was read.
  std::ofstream(logs_.path() / "environment_snapshot.json") << R"({"from":"log folder"})";
  const auto reply = get("/app/diagnostics/package");
  ASSERT_EQ(reply.status, 200) << reply.body;
  test::TempDir dir;
  const auto tar = dir.path() / "d.tar";
  std::ofstream(tar, std::ios::binary) << reply.body;
  // With -xOf tar writes the one named member to standard output, which run_tool captures, so
  // nothing is unpacked into the folder.
  EXPECT_EQ(run_tool({"tar", "-xOf", tar.string(), "runtime/environment_snapshot.json"}, dir.path()),
            R"({"from":"runtime folder"})");
  EXPECT_EQ(run_tool({"tar", "-xOf", tar.string(), "runtime/launcher.log"}, dir.path()), "[1] started\n");
}

TEST_F(DiagnosticsRoutes, PackageDownloadIsARedactedTar) {
  // One line of valid JSON and one of plain text: this exercises both ways of masking and gives
  // the coverage report one parseable and one malformed line to count.
  std::ofstream(logs_.path() / "client_events.log")
      << R"({"eventEpochMs":1,"password":"hunter2","url":"/x?ov_local_auth=)" << kRunToken << "\"}\n"
      << "plain token=abc /home/alice/file\n";
  // This record has no time field, which the coverage check below expects to see counted.
  std::ofstream(logs_.path() / "account_network.log") << R"({"stage":"x","authorization":"Bearer q"})" "\n";
  std::ofstream(logs_.path() / "extra_optional.log") << "cookie: a=b\n";
  std::filesystem::create_directories(data_.path() / "runtime");
  // Written indented and with a final newline, while the packaged copy is expected in compact
  // form: the snapshot is parsed and written again, not copied.
  std::ofstream(data_.path() / "runtime" / "environment_snapshot.json") << "{\n  \"home\": \"/home/alice/\"\n}\n";

  const auto reply = get("/app/diagnostics/package");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(*reply.header("Content-Type"), "application/x-tar");
  EXPECT_EQ(*reply.header("Content-Disposition"), "attachment; filename=\"orvanta-diagnostics.tar\"");
  // Tar does not compress, so a plain search of the body reaches the content of every member.
  EXPECT_EQ(reply.body.find(kRunToken), std::string::npos);
  EXPECT_EQ(reply.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(reply.body.find("alice"), std::string::npos);

  test::TempDir dir;
  const auto tar = dir.path() / "d.tar";
  std::ofstream(tar, std::ios::binary) << reply.body;
  int code = -1;
  const std::string listing = run_tool({"tar", "-tf", tar.string()}, dir.path(), &code);
  ASSERT_EQ(code, 0) << listing;
  // Comparing the whole listing fixes the order and the exact set of members, so adding or moving
  // one means changing this text too.
  EXPECT_EQ(listing,
            "diagnostics_summary.json\nruntime/account_network.log\nruntime/environment_snapshot.json\n"
            "runtime/client_events.log\nruntime/process_snapshot.json\nruntime/port_snapshot.json\n"
            "runtime/python_sidecar_status.json\nruntime/market_snapshot_status.json\n"
            "runtime/runtime_path_snapshot.json\nruntime/extra_optional.log\nruntime/log_coverage.json\n");
  const Json summary = Json::parse(run_tool({"tar", "-xOf", tar.string(), "diagnostics_summary.json"}, dir.path()));
  EXPECT_EQ(summary["python_fallback"]["health_ok"], false);
  EXPECT_EQ(summary["diagnostics_scope"], "observability_only_no_runtime_cleanup_or_lifecycle_changes");
  EXPECT_TRUE(summary["windows_observation_pipeline"].is_null());
  // The masks differ by form. In JSON the key stays and its value is replaced, in the URL the
  // parameter name stays, and in the plain line token=abc goes as a whole. A home path loses only
  // the user name.
  EXPECT_EQ(run_tool({"tar", "-xOf", tar.string(), "runtime/client_events.log"}, dir.path()),
            R"({"eventEpochMs":1,"password":"[redacted]","url":"/x?ov_local_auth=[redacted]"})" "\n"
            "plain [redacted] /home/<user>/file\n");
  EXPECT_EQ(run_tool({"tar", "-xOf", tar.string(), "runtime/environment_snapshot.json"}, dir.path()),
            R"({"home":"/home/<user>/"})");
  const Json coverage = Json::parse(run_tool({"tar", "-xOf", tar.string(), "runtime/log_coverage.json"}, dir.path()));
  // Three logs were written but only two are counted: extra_optional.log is packaged without a
  // coverage entry. The checks below place account_network.log's untimed record at index 0 and
  // client_events.log at index 1.
  ASSERT_EQ(coverage["files"].size(), 2u);
  EXPECT_EQ(coverage["files"][1]["file"], "client_events.log");
  EXPECT_EQ(coverage["files"][1]["parseable_records"], 1);
  EXPECT_EQ(coverage["files"][1]["malformed_or_partial_lines"], 1);
  EXPECT_EQ(coverage["files"][0]["records_without_event_time"], 1);
  const Json ports = Json::parse(run_tool({"tar", "-xOf", tar.string(), "runtime/port_snapshot.json"}, dir.path()));
  ASSERT_EQ(ports["ports"].size(), 4u);
  EXPECT_EQ(ports["ports"][0]["tcp_connect_ok"], true);  // this service
  EXPECT_EQ(ports["ports"][0]["lsof"]["status"], 0);
  EXPECT_EQ(ports["ports"][1]["tcp_connect_ok"], false);  // no sidecar
  // The whole object is compared, so a failed lookup must still carry both output fields as empty
  // strings rather than leave them out.
  EXPECT_EQ(ports["ports"][1]["lsof"], Json({{"status", 1}, {"success", false}, {"stdout", ""}, {"stderr", ""}}));
  const Json sidecar = Json::parse(run_tool({"tar", "-xOf", tar.string(), "runtime/python_sidecar_status.json"}, dir.path()));
  EXPECT_EQ(sidecar["ok"], false);
  // With nothing answering there is no HTTP status to report, so the field is 0 and the cause has
  // to show up in stderr.
  EXPECT_EQ(sidecar["status"], 0);
  EXPECT_TRUE(sidecar["body_json"].is_null());
  EXPECT_FALSE(sidecar["stderr"].get<std::string>().empty());
}

// Every byte but letters and digits as %XX.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char a byte above 0x7F would give a negative index
  // into kHex. For example '/' is 0x2F, so the shift gives 2, the mask gives 15, and the output is
  // %2F.
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One record holding every secret family goes through each route that logs
// what the page or another local sender gives it: the page's log, the symbol
// unload notice, a history request (each family its own parameter, the run
// token in two more) and a refused history request. No secret is in any log
// or in the diagnostics package; what was logged around them is.
TEST_F(DiagnosticsRoutes, EverySecretFamilyIsMaskedInEveryLogAndInThePackage) {
  const std::string tok = kRunToken;
  const std::string feishu = "https://open.feishu.cn/open-apis/bot/v2/hook/feishusecret-1111";
  const std::string ding = "https://oapi.dingtalk.com/robot/send?access_token=dingsecret222";
  const std::string hook = "https://hooks.example.com/services/webhooksecret33";
  // Puts every secret into one line, each behind the kind of text that introduces it: a key and
  // equals sign, a Bearer prefix, a signed URL parameter, a webhook path, or nothing but its own
  // shape.
  const std::string record = "pw password=hunter2pw pwd=pwdsecret9 key sk-proj0123456789SECRETKEY auth Bearer "
                             "bearersecret3 s3 https://b.example/o?X-Amz-Signature=sigsecret77 cdn "
                             "https://c.example/v?sign=signsecret5 feishu " + feishu + " ding " + ding + " hook " +
                             hook + " run " + tok;
  // Several entries are only a piece of the value used above, such as dingsecret for
  // dingsecret222, so a mask that cuts off just the tail of a value is caught as well.
  const char* const secrets[] = {kRunToken,     "SECRETKEY",   "hunter2pw",   "pwdsecret9",   "bearersecret3",
                                 "sigsecret77", "signsecret5", "feishusecret", "dingsecret", "webhooksecret"};

  // The same secrets arrive by different ways: inside free text, inside a URL, under a telling
  // key, and in a nested note.
  const Json page_log = {{"level", "error"},
                         {"message", record},
                         {"url", "http://127.0.0.1/chart?hook=" + feishu},
                         {"details", {{"pwd", "pwdsecret9"}, {"note", record}}}};
  EXPECT_EQ(post_json("/client_log", page_log.dump()).status, 200);
  // current_symbol is an object here where a symbol name would be a plain string, so masking has
  // to reach into nested values.
  const Json unload = {{"previous_symbol", record}, {"current_symbol", {{"to", ding}, {"password", "hunter2pw"}}}};
  EXPECT_EQ(post_json("/client_symbol_unload", unload.dump()).status, 200);
  // The URLs are percent-encoded so that their own ? and = characters stay inside one parameter.
  // That also means the masks must work on encoded text.
  const std::string query = "symbol=600000.SH&inproc_history=1&ov_local_history_token=" + tok +
                            "&password=hunter2pw&pwd=pwdsecret9&note=sk-proj0123456789SECRETKEY"
                            "&auth=Bearer%20bearersecret3&X-Amz-Signature=sigsecret77&sign=signsecret5"
                            "&feishu=" + percent_encoded(feishu) + "&ding=" + percent_encoded(ding) +
                            "&hook=" + percent_encoded(hook) + "&layout_id=" + tok + "&chart_scope=s-" + tok;
  EXPECT_EQ(get("/history?" + query).status, 200);
  // This request carries no token parameter and is refused, yet its symbol holds the whole record,
  // so the log entry for a refusal needs masking too.
  EXPECT_EQ(get("/history?symbol=" + percent_encoded(record) + "&resolution=1D").status, 403);

  // Each log holds its record, with the secrets masked.
  const struct {
    const LogWriterHandle& writer;
    const char* file;
    std::vector<std::string> kept;  // texts that stand beside the masks
  } logs[] = {
      {shared_runtime_log_writer(), "client_events.log", {"https://open.feishu.cn/[redacted]", "\"pwd\":\"[redacted]\""}},
      {shared_runtime_log_writer(), "client_errors.log", {"https://oapi.dingtalk.com/[redacted]"}},
      {shared_runtime_log_writer(), "history_request_events.log",
       {"password=[redacted]&pwd=[redacted]&note=[redacted]&auth=[redacted]&X-Amz-Signature=[redacted]",
        "&feishu=[redacted]&ding=[redacted]&hook=[redacted]&[redacted]&[redacted]", "\"layout_id\":\"[redacted]\""}},
      {shared_runtime_log_writer(), "history_local_access_events.log", {"https://hooks.example.com/[redacted]"}},
  };
  for (const auto& log : logs) {
    (void)log_records(log.writer, log.file);
    // Both checks are needed: an empty or missing log would pass the search for secrets, and only
    // the kept texts show that a record was written.
    const std::string text = test::read_file_or_empty(logs_.path() / log.file);
    for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << log.file << ": " << secret;
    for (const std::string& kept : log.kept) EXPECT_NE(text.find(kept), std::string::npos) << log.file << ": " << kept;
  }
  const std::string unloads = test::read_file_or_empty(logs_.path() / "symbol_cache_events.log");
  for (const char* secret : secrets) EXPECT_EQ(unloads.find(secret), std::string::npos) << secret;
  // nlohmann::json sorts object keys, so password comes before to although the body was built the
  // other way round.
  EXPECT_NE(unloads.find(R"("current_symbol":{"password":"[redacted]","to":"https://oapi.dingtalk.com/[redacted]"})"),
            std::string::npos)
      << unloads;

  const auto package = get("/app/diagnostics/package");
  ASSERT_EQ(package.status, 200);
  // The files must be in the archive, or the search for secrets after this would pass on a package
  // that simply left them out.
  for (const char* file : {"client_events.log", "client_errors.log", "history_request_events.log",
                           "history_local_access_events.log", "symbol_cache_events.log"})
    EXPECT_NE(package.body.find(std::string("runtime/") + file), std::string::npos) << file;
  for (const char* secret : secrets) EXPECT_EQ(package.body.find(secret), std::string::npos) << secret;
}

TEST_F(DiagnosticsRoutes, DiagnosticsUploadSendsTheFormInOrder) {
  service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(200, R"({"upload_id":"u1"})")});
  // Blank severity, a reason with a line break and auto_upload set to true: each takes a path that
  // the empty request in the next test does not.
  const auto reply = post_json("/app/diagnostics/upload", R"({"severity":"   ","reason":"a\nb","auto_upload":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Json::parse(reply.body);
  EXPECT_EQ(body["upload_id"], "u1");
  EXPECT_TRUE(body["size_bytes"].is_null());
  EXPECT_TRUE(body["sha256"].is_null());
  const std::string id = body["diagnostics_id"];
  EXPECT_EQ(id.substr(0, 5), "diag-");
  // Five characters of "diag-" and thirteen digits of milliseconds since 1970 make 18.
  EXPECT_EQ(id.size(), 18u);

  const auto sent = service_.requests("/auth/diagnostics/upload");
  ASSERT_EQ(sent.size(), 1u);
  const std::string boundary = boundary_of(sent[0]);
  EXPECT_EQ(boundary.size(), 67u);
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(sent[0].body.size()));
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  const auto parts = parse_form(sent[0].body, boundary);
  // The vector keeps the order of the parts for the comparison below; the map gives lookup by name
  // but loses that order.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& p : parts) {
    names.push_back(p.name);
    values[p.name] = p.data;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"diagnostics_id", "reason", "severity", "auto_upload", "client_version",
                                             "app_instance_id", "session_id", "file"}));
  EXPECT_EQ(values["diagnostics_id"], id);
  // The line break is removed, not turned into a space, so a and b end up side by side.
  EXPECT_EQ(values["reason"], "ab");
  // A severity of spaces is present but empty once cleaned, which gives "info"; an absent one
  // gives "warn", as the next test shows.
  EXPECT_EQ(values["severity"], "info");
  EXPECT_EQ(values["auto_upload"], "1");
  EXPECT_EQ(values["client_version"], "0.1.67");
  EXPECT_EQ(values["session_id"], "");
  EXPECT_NE(parts.back().head.find("filename=\"orvanta-diagnostics.tar\""), std::string::npos);
  EXPECT_NE(parts.back().head.find("Content-Type: application/x-tar"), std::string::npos);
  // A tar header begins with the member's name, so the first 24 bytes of the file part are the
  // name of the first member, which has exactly 24 characters.
  EXPECT_EQ(values["file"].substr(0, 24), "diagnostics_summary.json");
  EXPECT_EQ(values["file"].find(kRunToken), std::string::npos);
  EXPECT_TRUE(sent[0].body.ends_with("--" + boundary + "--\r\n"));
}

TEST_F(DiagnosticsRoutes, DiagnosticsUploadDefaultsAndFailures) {
  // Two replies for two uploads, used in order. The first is valid JSON but not an object, so the
  // route must fall back to its local id and to null.
  service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(200, "[]"),
                                               test::FakeAccountService::json(429, R"({"detail":"slow"})")});
  const auto first = post_json("/app/diagnostics/upload", "{}");
  ASSERT_EQ(first.status, 200);
  const Json body = Json::parse(first.body);
  EXPECT_EQ(body["diagnostics_id"].get<std::string>().substr(0, 5), "diag-");
  EXPECT_TRUE(body["upload_id"].is_null());
  const auto first_sent = service_.requests();
  const auto parts = parse_form(first_sent[0].body, boundary_of(first_sent[0]));
  // The indexes follow the order fixed in the test above: 0 is the id, 1 the reason, 2 the
  // severity and 3 auto_upload.
  EXPECT_EQ(parts[1].data, "manual_user_report");
  EXPECT_EQ(parts[2].data, "warn");
  EXPECT_EQ(parts[3].data, "0");

  const auto limited = post_json("/app/diagnostics/upload", "{}");
  // The service's 429 reaches the caller with its status unchanged, so a client can tell a limit
  // from other failures.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Json::parse(limited.body)["error"], "diagnostics_upload_failed");
  // An answer padded past its size cap is one that could not be read.
  service_.script("/auth/diagnostics/upload",
                  {test::FakeAccountService::json(200, R"({"upload_id":"u2"})" + std::string(kSmallReplyCap, ' '))});
  // Spaces after a JSON value are legal, so the length alone makes this reply fail. It becomes
  // 502, while a reply that was read but does not parse becomes 400 further down.
  const auto unread = post_json("/app/diagnostics/upload", "{}");
  EXPECT_EQ(unread.status, 502) << unread.body;
  EXPECT_EQ(Json::parse(unread.body)["error"], "diagnostics_upload_failed");
  EXPECT_EQ(post_json("/app/diagnostics/upload", R"({"auto_upload":"yes"})").status, 422);
  // A success status over a damaged body is an invalid reply, not an upload.
  for (const std::string& damaged : {std::string("{\"upload_id\":\"u3\"}\0garbage", 26),
                                    std::string("\xEF\xBB\xBF{\"upload_id\":\"u3\"}")}) {
    // The first damaged body is built with an explicit length because it holds a NUL byte, where a
    // plain literal would stop: 18 bytes of JSON, the NUL and 7 more make 26.
    service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(200, damaged)});
    const auto invalid = post_json("/app/diagnostics/upload", "{}");
    EXPECT_EQ(invalid.status, 400) << invalid.body;
    EXPECT_EQ(Json::parse(invalid.body)["error"], "diagnostics_upload_failed");
  }
  // A repeated key is refused even though both values are valid, so neither of them silently wins.
  EXPECT_EQ(post_json("/app/diagnostics/upload", R"({"reason":"a","reason":"b"})").status, 422);
}

// A redirect is the service's own answer to the upload, and a failed one: a
// 302 would turn the POST into a GET of the landing page and a 307 would send
// the package to the place it names (here another server); neither is asked.
TEST_F(DiagnosticsRoutes, UploadRedirectsFailAndAreNeverFollowed) {
  // This server would answer with success, so a followed redirect would show both as a 200 reply
  // and as an entry in its request list.
  test::FakeHttpServer elsewhere(
      [](const test::FakeRequest&) { return test::FakeAccountService::json(200, R"({"upload_id":"elsewhere"})"); });
  const std::vector<std::pair<std::string, std::string>> location = {{"Location", elsewhere.base_url() + "/landing"}};
  struct Case {
    int status;
    const char* body;
    unsigned want;  // an empty body is an invalid reply, a JSON one an HTTP status failure
  };
  for (const Case& c : {Case{302, "", 400}, Case{307, R"({"detail":"moved"})", 502}}) {
    SCOPED_TRACE(c.status);
    // One scripted reply per case, expected to answer both the diagnostics upload and the feedback
    // that follow.
    service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(c.status, c.body, location)});
    const auto upload = post_json("/app/diagnostics/upload", "{}");
    EXPECT_EQ(upload.status, c.want) << upload.body;
    EXPECT_EQ(Json::parse(upload.body)["error"], "diagnostics_upload_failed");
    const auto feedback = post_json("/app/feedback", R"({"message":"m"})");
    EXPECT_EQ(feedback.status, c.want) << feedback.body;
    EXPECT_EQ(Json::parse(feedback.body)["error"], "feedback_upload_failed");
  }
  // Two cases times two routes: each post reached the service once and was not tried again.
  EXPECT_EQ(service_.requests("/auth/diagnostics/upload").size(), 4u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(DiagnosticsRoutes, FeedbackScreenshotBoundThroughTheService) {
  service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(200, R"({"upload_id":"f1"})")});
  // Builds the same feedback each time and varies only the screenshot's decoded size. The padded
  // message, upper-case type and stray tab and newline in the name are there to be normalized.
  auto feedback = [&](size_t bytes) {
    const Json body = {{"message", "  hello\r\nworld "},
                       {"compile_error", "line 3"},
                       {"screenshot_base64", base64_encode(std::string(bytes, '\x89'))},
                       {"screenshot_type", "IMAGE/PNG"},
                       {"screenshot_name", "\tshot.png\n"},
                       {"context", {{"k", 1}}}};
    return post_json("/app/feedback", body.dump());
  };
  // Exactly the limit is accepted and one byte more is refused, which pins the bound as inclusive
  // and as counted on decoded bytes, not on the longer base64 text.
  const auto ok = feedback(diagnostics::kScreenshotMaxBytes);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body)["upload_id"], "f1");
  const auto too_big = feedback(diagnostics::kScreenshotMaxBytes + 1);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(Json::parse(too_big.body)["message"], "截图不能超过 5 MB");
  // Still one request: the oversized screenshot was refused before anything went to the service.
  ASSERT_EQ(service_.requests().size(), 1u);

  const auto all = service_.requests();
  const auto& sent = all[0];
  const auto parts = parse_form(sent.body, boundary_of(sent));
  ASSERT_EQ(parts.size(), 8u);
  EXPECT_EQ(parts[1].data, "pine_feedback");
  // The compile_error field makes this an "error"; feedback without one goes out as "info", as the
  // next test checks.
  EXPECT_EQ(parts[2].data, "error");
  EXPECT_EQ(parts[3].data, "0");
  test::TempDir dir;
  const auto tar = dir.path() / "f.tar";
  std::ofstream(tar, std::ios::binary) << parts[7].data;
  // The member is called screenshot.png whatever name the user's file had; the original name is
  // kept only inside feedback.json.
  EXPECT_EQ(run_tool({"tar", "-tf", tar.string()}, dir.path()), "feedback/feedback.json\nfeedback/screenshot.png\n");
  const std::string text = run_tool({"tar", "-xOf", tar.string(), "feedback/feedback.json"}, dir.path());
  EXPECT_NE(text.back(), '\n');
  const Json doc = Json::parse(text);
  // The outer spaces are trimmed and CR LF becomes a single LF.
  EXPECT_EQ(doc["message"], "hello\nworld");
  EXPECT_EQ(doc["context"], Json({{"k", 1}}));
  // 5 * 1024 * 1024 is 5,242,880, so size_bytes is the decoded size. The type is in lower case and
  // the name has lost its tab and newline.
  EXPECT_EQ(doc["screenshot"], Json({{"mime_type", "image/png"}, {"original_name", "shot.png"},
                                     {"path", "feedback/screenshot.png"}, {"size_bytes", 5'242'880}}));
  EXPECT_EQ(run_tool({"tar", "-xOf", tar.string(), "feedback/screenshot.png"}, dir.path()).size(), 5'242'880u);
}

TEST_F(DiagnosticsRoutes, FeedbackChecksInOrder) {
  struct Case {
    Json body;
    const char* error;
    const char* message;
  };
  // Each entry has one thing wrong and the rest valid, so the expected message names the check
  // that fired. A message of blanks and a control character counts as empty, image/jpg is not
  // taken for image/jpeg, base64 without its padding is damaged, and so is a data: URL prefix.
  const Case cases[] = {
      {{{"message", " \t\x01 "}}, "feedback_message_empty", "请填写反馈内容"},
      {{{"message", "m"}, {"email", "a b@c"}}, "feedback_email_invalid", "电子邮件格式不正确"},
      {{{"message", "m"}, {"email", "nobody"}}, "feedback_email_invalid", "电子邮件格式不正确"},
      {{{"message", "m"}, {"screenshot_base64", "aGk="}, {"screenshot_type", "image/jpg"}},
       "feedback_screenshot_invalid", "截图仅支持 PNG、JPEG 或 WebP"},
      {{{"message", "m"}, {"screenshot_base64", "aGk"}, {"screenshot_type", "image/webp"}},
       "feedback_screenshot_invalid", "截图数据损坏，请重新选择"},
      {{{"message", "m"}, {"screenshot_base64", "data:image/png;base64,aGk="}, {"screenshot_type", "image/png"}},
       "feedback_screenshot_invalid", "截图数据损坏，请重新选择"},
  };
  for (const auto& c : cases) {
    const auto reply = post_json("/app/feedback", c.body.dump());
    EXPECT_EQ(reply.status, 400) << c.body;
    const Json body = Json::parse(reply.body);
    EXPECT_EQ(body["error"], c.error) << c.body;
    EXPECT_EQ(body["message"], c.message) << c.body;
  }
  // None of the refusals above may have reached the service.
  EXPECT_TRUE(service_.requests().empty());
  // A missing message is a malformed request and gives 422, while one that is present but blank
  // gives 400 above.
  EXPECT_EQ(post_json("/app/feedback", R"({"email":"a@b"})").status, 422);
  // A byte-order mark is not part of a JSON text: refused before anything is sent.
  EXPECT_EQ(post_json("/app/feedback", "\xEF\xBB\xBF{\"message\":\"m\"}").status, 400);
  EXPECT_TRUE(service_.requests().empty());

  service_.script("/auth/diagnostics/upload", {test::FakeAccountService::json(200, "{}")});
  // A screenshot of spaces counts as no screenshot, so the type "x" is not held against it. The
  // spaces around the email are trimmed before its check, since an inner space was refused above.
  const auto ok = post_json("/app/feedback", R"({"message":"m","email":" a@b ","screenshot_base64":"  ","screenshot_type":"x"})");
  ASSERT_EQ(ok.status, 200);
  const Json body = Json::parse(ok.body);
  EXPECT_TRUE(body["upload_id"].is_null());
  EXPECT_EQ(body["feedback_id"].get<std::string>().substr(0, 9), "feedback-");
  const auto ok_sent = service_.requests();
  const auto parts = parse_form(ok_sent[0].body, boundary_of(ok_sent[0]));
  EXPECT_EQ(parts[2].data, "info");

  // A refused or unreadable upload is the feedback's own failure.
  service_.script("/auth/diagnostics/upload",
                  {test::FakeAccountService::json(429, R"({"detail":"slow"})"),
                   test::FakeAccountService::json(200, R"({"upload_id":"u2"})" + std::string(kSmallReplyCap, ' '))});
  // The statuses follow the order of the scripted replies: the limit passes through as 429, and
  // the oversized reply becomes 502.
  for (int status : {429, 502}) {
    const auto failed = post_json("/app/feedback", R"({"message":"m"})");
    EXPECT_EQ(failed.status, status) << failed.body;
    EXPECT_EQ(Json::parse(failed.body)["error"], "feedback_upload_failed") << failed.body;
  }
}

TEST(FeedbackBase64, StrictDecoding) {
  // An empty result stands for refused input, so the checks below only ask whether there is a
  // value at all.
  EXPECT_EQ(diagnostics::decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(diagnostics::decode_base64_strict("aGVsbG8h"), "hello!");
  EXPECT_FALSE(diagnostics::decode_base64_strict("aGk"));
  // Three symbols carry 18 bits, of which two bytes use 16, and the two left over must be zero. k
  // is 36, or 100100, and passes; l is 37, or 100101, and leaves a stray 1 that would decode to
  // the same "hi".
  EXPECT_FALSE(diagnostics::decode_base64_strict("aGl="));  // non-canonical
  EXPECT_FALSE(diagnostics::decode_base64_strict("aG k="));
  // One symbol holds only 6 bits, too few for a byte, however much padding follows.
  EXPECT_FALSE(diagnostics::decode_base64_strict("a==="));
  // Padding may stand only at the very end, so two encoded texts joined together are not accepted
  // as one.
  EXPECT_FALSE(diagnostics::decode_base64_strict("aGk=aGk="));
}

}  // namespace
}  // namespace orv
