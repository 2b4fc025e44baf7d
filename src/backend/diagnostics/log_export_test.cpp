/*
 * Checks the redaction functions and the path from a log file's tail through redaction into a tar
 * member and its coverage record. The redaction tests work on literal strings, while the export
 * tests write real files into a temporary folder and read the resulting archive as raw tar bytes.
 * Several tests rely on the tar layout: a 512-byte header that starts with the name, then data
 * padded to 512-byte blocks, so a file of a few bytes costs 1024. The fixed logs go in first, then
 * the optional ones and the coverage record, with size limits worked out from that arithmetic.
 */
#include "backend/diagnostics/log_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/diagnostics/package_archive.hpp"
#include "platform/text_encoding.hpp"
#include "support/log_redaction_reference.hpp"
#include "support/test_paths.hpp"

namespace orv::diagnostics {
namespace {

using Json = nlohmann::json;

// The inputs show where a masked value ends: at a blank or '&' for `token=`, after the closing
// quote for a quoted member, but at the line's end for authorization and cookie. That is why
// "Authorization: Bearer abc.def ghi" leaves nothing, while "bearer xyz to host" loses one word
// only. A home prefix with no name after it still gets the placeholder.
TEST(LogRedaction, LinesTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"GET /q?symbol=SH600000&token=abc123&x=1", "GET /q?symbol=SH600000&[redacted]&x=1"},
      {"Password=hunter2 next", "[redacted] next"},
      {"open /Users/alice/Library/x", "open /Users/<user>/Library/x"},
      {"open /home/bob/.local/share/Orvanta", "open /home/<user>/.local/share/Orvanta"},
      {"ends in /Users/", "ends in /Users/<user>"},
      {"a \"token\": \"v1\" then token=v2 end", "a [redacted] then [redacted] end"},
      {"cfg \"secret\":  \"s\",next", "cfg [redacted],next"},
      {"Authorization: Bearer abc.def ghi", "[redacted]"},
      {"hdr cookie: sid=1; other=2", "hdr [redacted]"},
      {"api_key: k1 rest", "[redacted] rest"},
      {"sent with bearer xyz to host", "sent with bearer [redacted] to host"},
      {"nothing secret here", "nothing secret here"},
      {"passwd=p&tok", "[redacted]&tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.in), c.out) << c.in;
}

TEST(LogRedaction, JsonMembersByNameAndStringsByLine) {
  // Secret members are replaced whatever their type: a number and an object both become the string
  // "[redacted]". "note" has a harmless name, so only the user name inside its text changes.
  const std::string line =
      R"({"event":"e","password":"p","nested":{"Token":"t","note":"user=/Users/carol/x"},"access_token":7,)"
      R"("Cookie":{"a":1},"authorization_header":"Bearer q","count":3})";
  auto out = redact_json_text(line);
  ASSERT_TRUE(out);
  // Members sort by byte value, so the capital in "Cookie" puts it before "access_token".
  EXPECT_EQ(*out,
            R"({"Cookie":"[redacted]","access_token":"[redacted]","authorization_header":"[redacted]","count":3,)"
            R"("event":"e","nested":{"Token":"[redacted]","note":"user=/Users/<user>/x"},"password":"[redacted]"})");
  EXPECT_FALSE(redact_json_text("not json"));
  EXPECT_FALSE(redact_json_text("12"));  // a number is not a document here
}

TEST(LogRedaction, TextKeepsLinesAndMasksTheRunToken) {
  const std::string token = "cnVuLXRva2VuLTEyMzQ1";
  // Neither the member "a" nor the parameter "t" is a secret name, so only the match with the run
  // token can mask these values. The plain second line keeps the text from being one document, so
  // the lines are redacted separately and the final line feed stays.
  const std::string text = std::string("{\"b\":1, \"a\":\"") + token + "\"}\nplain ?t=" + token + " ok\n";
  EXPECT_EQ(redact_diagnostic_text(text, token), "{\"a\":\"[redacted]\",\"b\":1}\nplain ?t=[redacted] ok\n");
  // One document comes back compact without its line feed.
  EXPECT_EQ(redact_diagnostic_text("{\n  \"z\": 1,\n  \"a\": 2\n}\n"), "{\"a\":2,\"z\":1}");
}

TEST(LogTail, LargeFixedLogCoverage) {
  test::TempDir dir;
  {
    std::ofstream out(dir.path() / "client_events.log", std::ios::binary);
    // A record is shorter than 85 bytes, so the 262,144 bytes of the tail hold more than 3000
    // whole ones.
    std::string line = R"({"eventEpochMs":1700000000000,"m":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})" "\n";
    size_t written = 0;
    while (written + line.size() <= 1'000'000) {
      out << line;
      written += line.size();
    }
    // Fills the file to exactly 1,000,000 bytes, which makes the omitted part 1,000,000 - 262,144
    // = 737,856. The filler is no JSON and counts as malformed; the tail may also begin inside a
    // record, hence "at least 1" below.
    out << std::string(1'000'000 - written, 'q');  // a partial last line
  }
  std::string archive;
  Json files = Json::array();
  export_log_tail(archive, dir.path(), "client_events.log", kFixedLogTailBytes, &files, "");
  // A missing file must leave both the archive and the array as they were, so one record is
  // expected after two calls.
  export_log_tail(archive, dir.path(), "missing.log", kFixedLogTailBytes, &files, "");
  ASSERT_EQ(files.size(), 1u);
  const Json& r = files[0];
  EXPECT_EQ(r["source_bytes_observed"], 1'000'000);
  EXPECT_EQ(r["tail_omitted_bytes"], 737'856);
  EXPECT_GE(r["malformed_or_partial_lines"].get<int>(), 1);
  EXPECT_GT(r["parseable_records"].get<int>(), 3000);
  EXPECT_EQ(r["first_event_epoch_ms"], 1700000000000);
  EXPECT_EQ(r["records_without_event_time"], 0);
  EXPECT_EQ(archive.substr(0, 25), std::string("runtime/client_events.log"));
}

// The exporter redacts straight into the archive and skips decoding a well
// formed tail: its members must hold what decoding, the first redaction and a
// plain append give.
TEST(LogTail, ExportedMembersMatchTheReferenceRedaction) {
  test::TempDir dir;
  const std::string token = "cnVuLXRva2Vu";
  // Mixes the cases that take different paths: a JSON line ending in CR LF, a plain line, an array
  // whose number and escape may be written differently when dumped, and a last line that breaks
  // off inside an object.
  const std::string valid = "{\"b\":1,\"url\":\"/?token=x&t=" + token + "\",\"eventEpochMs\":5}\r\n" +
                            "plain /home/ann/x Bearer abc\n[1, 2.50, \"\\u00e9\"]\n{\"partial\":";
  // Adds malformed UTF-8: a lead byte without its continuation, a byte that never occurs in UTF-8,
  // an encoded surrogate, and a cut sequence inside a member name. These force the decoding that a
  // well-formed tail skips.
  const std::string invalid = valid + "\xC3(\xFF\xED\xA0\x80 token=y\n{\"c\xE9\":1}";
  std::ofstream(dir.path() / "client_events.log", std::ios::binary) << valid;
  std::ofstream(dir.path() / "launcher.log", std::ios::binary) << invalid;
  std::ofstream(dir.path() / "extra.log", std::ios::binary) << invalid;
  // Builds the expected member the long way: decode the tail in every case, redact it with the
  // reference implementation, then append it. `at` is where the actual member starts in the
  // archive.
  auto expected_member = [&](const std::string& name, const std::string& actual, size_t at) {
    const auto bytes = read_log_tail(dir.path() / name, kFixedLogTailBytes);
    const auto decoded =
        text::decode_utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    std::string member;
    // The modification time is copied from the actual header (11 octal digits at offset 136), so a
    // clock tick between the two builds cannot make the bytes differ.
    tar_append_file_at(member, "runtime/" + name, reference::redact_diagnostic_text(decoded.utf8, token),
                       std::stoll(actual.substr(at + 136, 11), nullptr, 8));
    return member;
  };
  for (const char* name : {"client_events.log", "launcher.log"}) {
    std::string archive = "x";  // the member starts after earlier bytes
    Json files = Json::array();
    export_log_tail(archive, dir.path(), name, kFixedLogTailBytes, &files, token);
    const std::string expected = expected_member(name, archive, 1);
    EXPECT_EQ(archive.substr(1), expected) << name;
    ASSERT_EQ(files.size(), 1u);
    // The size field (11 octal digits at offset 124) gives the text's length without the zero
    // padding; the text itself starts after the 512-byte header.
    const size_t data_size = std::stoull(expected.substr(124, 11), nullptr, 8);
    // The files are far smaller than the limit, so the bytes read equal the file size and both
    // arguments are the same.
    EXPECT_EQ(files[0], log_coverage_record(name, expected.substr(512, data_size),
                                            std::filesystem::file_size(dir.path() / name),
                                            std::filesystem::file_size(dir.path() / name)));
  }
  std::string archive;
  // The two fixed logs are in the same folder and must be passed over, leaving extra.log as the
  // whole archive.
  EXPECT_EQ(append_optional_logs(archive, dir.path(), kDiagnosticsArchiveBudget, token), 0u);
  EXPECT_EQ(archive, expected_member("extra.log", archive, 0));
}

TEST(LogTail, CoverageEventTimes) {
  // Four non-empty lines: three parse and "broken" does not. The fractional 1.5 is not accepted as
  // an event time. First and last go by value, not position: 5 is the first time although its line
  // comes after the one from 2026.
  const std::string text =
      "{\"ts\":\"2026-12-16T08:30:00.120+00:00\"}\n{\"eventEpochMs\":1.5}\n\n{\"eventEpochMs\":5}\nbroken";
  const Json r = log_coverage_record("x.log", text, std::nullopt, 10);
  EXPECT_EQ(r["parseable_records"], 3);
  EXPECT_EQ(r["malformed_or_partial_lines"], 1);
  EXPECT_EQ(r["records_without_event_time"], 1);
  EXPECT_EQ(r["first_event_epoch_ms"], 5);
  EXPECT_EQ(r["last_event_epoch_ms"], 1797409800120);
  // Without a known source size the omitted bytes are null rather than a number.
  EXPECT_TRUE(r["tail_omitted_bytes"].is_null());
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:01Z"), 1000);
  EXPECT_FALSE(parse_rfc3339_ms("yesterday"));
  // A day past its month's length is no time (never rolled into the next month);
  // leap days follow the Gregorian rule.
  struct Day {
    const char* text;
    // Empty when the text must be refused.
    std::optional<int64_t> ms;
  } days[] = {
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2024-12-31T23:59:59Z", 1735689599000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-02-31T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
  };
  for (const auto& d : days) EXPECT_EQ(parse_rfc3339_ms(d.text), d.ms) << d.text;
}

TEST(LogTail, OptionalLogsRespectTheBudget) {
  test::TempDir dir;
  auto write = [&](const char* name, size_t n) { std::ofstream(dir.path() / name, std::ios::binary) << std::string(n, 'a'); };
  // Needs a header and 196 blocks, 100,864 bytes, so it cannot fit in 1024 whichever order the
  // folder is listed in. Only this file counts as omitted; names that are not optional logs do
  // not.
  write("big_one.log", 100'000);
  write("small.log", 10);
  write("client_events.log", 10);  // a fixed log: never optional
  write("rotated.log.1", 10);      // not ".log"
  std::string archive;
  // Room for the small one only (header + one block).
  const uint64_t omitted = append_optional_logs(archive, dir.path(), 1024, "");
  EXPECT_EQ(omitted, 1u);
  EXPECT_EQ(archive.size(), 1024u);
  EXPECT_EQ(archive.substr(0, 17), "runtime/small.log");
}

// At most 80 folder entries are looked at; a log left out for size does not
// stop a later, smaller one.
TEST(LogTail, OptionalLogsExamineEightyEntriesAndSkipPastTheTooLarge) {
  test::TempDir many;
  // The 20 files beyond the examined 80 are not reported as omitted, since the count covers only
  // logs left out for size.
  for (int i = 0; i < 100; ++i) std::ofstream(many.path() / ("opt" + std::to_string(i) + ".log")) << "line\n";
  std::string archive;
  EXPECT_EQ(append_optional_logs(archive, many.path(), kDiagnosticsArchiveBudget, ""), 0u);
  EXPECT_EQ(archive.size(), 80u * 1024u);

  test::TempDir mixed;
  // Eleven entries stay below the limit of 80, so small.log is reached in any listing order.
  for (int i = 0; i < 10; ++i) std::ofstream(mixed.path() / ("big" + std::to_string(i) + ".log")) << std::string(100'000, 'a');
  std::ofstream(mixed.path() / "small.log") << "line\n";
  archive.clear();
  EXPECT_EQ(append_optional_logs(archive, mixed.path(), 1024, ""), 10u);
  EXPECT_EQ(archive.substr(0, 17), "runtime/small.log");
}

// The optional logs leave room for the coverage record and the end of the
// archive: a log that fits exactly is taken, one block more leaves it out,
// and the finished archive never exceeds the budget.
TEST(LogTail, OptionalLogsLeaveRoomForTheCoverageRecordAndTheEnd) {
  test::TempDir dir;
  std::ofstream(dir.path() / "opt.log") << "line\n";
  // Runs the step on an archive that already holds `prefill` bytes, returns the new size and reads
  // the omitted count back from the coverage member, whose JSON ends at the first padding zero.
  auto run = [&](size_t prefill, uint64_t* omitted) {
    std::string archive(prefill, '\0');
    append_coverage_and_optional_logs(archive, dir.path(), Json::array(), "");
    const size_t at = archive.rfind("runtime/log_coverage.json");
    *omitted = Json::parse(archive.substr(at + 512, archive.find('\0', at + 512) - at - 512))["optional_logs_omitted_for_size"].get<uint64_t>();
    return archive.size();
  };
  uint64_t omitted = 0;
  // The coverage member's size is measured, not assumed, so the limit below follows changes in the
  // record.
  const size_t coverage = run(0, &omitted) - 1024;  // one block of header and one of text for the log
  ASSERT_EQ(omitted, 0u);
  // The first 1024 are the two zero blocks that end a tar archive, the last 1024 the member of
  // opt.log.
  const size_t fits = kDiagnosticsArchiveBudget - 1024 - coverage - 1024;
  EXPECT_EQ(run(fits, &omitted) + 1024, kDiagnosticsArchiveBudget);
  EXPECT_EQ(omitted, 0u);
  EXPECT_LE(run(fits + 512, &omitted) + 1024, kDiagnosticsArchiveBudget);
  EXPECT_EQ(omitted, 1u);
}

TEST(LogTail, CoverageRecordIsAlwaysAppended) {
  test::TempDir dir;
  std::string archive;
  // An empty folder serves as both log and shell folder, so no fixed log is found.
  Json files = export_fixed_logs(archive, dir.path(), dir.path(), "");
  EXPECT_TRUE(files.empty());
  append_coverage_and_optional_logs(archive, dir.path(), files, "");
  ASSERT_EQ(archive.substr(0, 25), "runtime/log_coverage.json");
  const Json record = Json::parse(archive.substr(512, archive.find('\0', 512) - 512));
  EXPECT_EQ(record["optional_logs_omitted_for_size"], 0);
  EXPECT_EQ(record["scope"], "fixed_log_list_tail_only_not_complete_fault_history");
  EXPECT_TRUE(record["files"].empty());
}

}  // namespace
}  // namespace orv::diagnostics
