// The one-pass redaction against the first implementation (parse into a
// generic JSON value, redact, dump; several scans per line), kept in
// tests/support: same bytes on a table of edge cases and on random texts.
#include "backend/core/log_redaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "support/log_redaction_reference.hpp"

namespace orv {
namespace {

constexpr std::string_view kToken = "run-tok";

// Every entry point of both implementations on one text, with and without a run token.
void expect_same(std::string_view text) {
  for (std::string_view token : {std::string_view{}, kToken}) {
    EXPECT_EQ(redact_diagnostic_text(text, token), diagnostics::reference::redact_diagnostic_text(text, token))
        << "text: " << text << "\ntoken: " << token;
    EXPECT_EQ(redact_json_text(text, token), diagnostics::reference::redact_json_text(text, token))
        << "text: " << text << "\ntoken: " << token;
  }
  if (text.find('\n') == std::string_view::npos) {
    EXPECT_EQ(redact_log_line(text), diagnostics::reference::redact_log_line(text)) << "line: " << text;
  }
}

TEST(LogRedactionDifferential, LinesTable) {
  const char* const lines[] = {
      "", "plain", "a=b", "token", "token=", "token=abc&x=1", "TOKEN=abc token=def", "x?token=a,token=b",
      "\"token\":  \"v\", next", "\"token\":\t1}", "token: rest of line", "Authorization: Bearer abc def",
      "cookie:a cookie=b", "authorization=abc def", "password=atoken=b", "password=a:token=b c",
      "passwd=1 password=2 secret=3 api_key=4", "Bearer ", "bearer x bearer y", "Bearer [redacted] more",
      "bearer \"quoted\"", "Bearer 'q'", "/home/", "/home//x", "/home/bob /Users/alice/x", "/Users/<user>/x",
      "see /home/a/token=b", "token=/home/x y", "secret:\t\tv,w", "a \"secret\":x]y", "api_key=k}z",
      "tok\xC3\xA9n=1 token=\xC3\xA9t\xC3\xA9", "Cookie: sid=1; token=2", "sent run-tok to x", "token=run-tok",
      "\"password\"=x \"password\":y", "multi: token=a\tpassword=b&secret=c]cookie=d}e",
      "{not json token=x", "[1,2", "{\"a\":1} trailing token=x",
      "sk-0123456789abcdef", "sk-0123456789abcde", "ask-0123456789abcdef", "-sk-0123456789abcdef",
      "(sk-0123456789abcdef_-x)", "sk-sk-0123456789abcdef", "sk-", "xsk-12 sk-0123456789abcdefgh.",
      "?sign=a&sig=b&Signature=c&q-signature=d&X-Amz-Signature=e", "design=x assign=y x_sign=z signal=1",
      "a=sign=b", "sign=", "=sign", "SIGN=1", "x.signature=1 y-signature=2&z=3", "sign=a token=sk-0123456789abcdef",
      "Bearer sk-0123456789abcdef", "sig=/home/x/y", "url=/p?sig=v,next",
      "pwd=1 PWD:2 \"pwd\": 3", "https://open.feishu.cn/open-apis/bot/v2/hook/a b", "HTTPS://X.DingTalk.com?k=1",
      "http://hooks.x", "http://hooks.x/", "https://a.example/web-hook?x=1&y=2,z", "xhttps://h/hook \"https://h/ok\"",
      "https://u:p@hook.example:81#f", "https://[::1]:8/hooks'", "http:/hook", "https://feishu.cn.evil/x",
      "https://larksuite.com\\x/hook", "url=https://oapi.dingtalk.com/robot/send?access_token=t&x=1 next",
  };
  for (const char* line : lines) expect_same(line);
}

// What each secret family looks like after redaction, in plain lines and in
// the strings of a JSON record (the page's log records take this path).
TEST(LogRedaction, SecretFamiliesAreMasked) {
  const struct {
    const char* text;
    const char* redacted;
  } rows[] = {
      {"fetch failed: Bearer eyJhbGciOi.x.y", "fetch failed: Bearer [redacted]"},
      {"login password=hunter2 ok", "login [redacted] ok"},
      {"key sk-proj-AbCdEf0123456789xyz used", "key [redacted] used"},
      {"https://b.cos.example/o?q-sign-algorithm=sha1&q-ak=AKID&q-signature=0a1b2c&x=1",
       "https://b.cos.example/o?q-sign-algorithm=sha1&q-ak=AKID&[redacted]&x=1"},
      {"https://s3.example/b/o?X-Amz-Credential=AK%2F&X-Amz-Signature=deadbeef",
       "https://s3.example/b/o?X-Amz-Credential=AK%2F&[redacted]"},
      {"https://cdn.example/v.mp4?sign=abc123&t=5", "https://cdn.example/v.mp4?[redacted]&t=5"},
      {"https://x.example/c/b?sv=2020&sig=abc%3D", "https://x.example/c/b?sv=2020&[redacted]"},
      {"https://oss.example/o?OSSAccessKeyId=k&Signature=abc%2B", "https://oss.example/o?OSSAccessKeyId=k&[redacted]"},
      {"login pwd=hunter2 ok", "login [redacted] ok"},
      // A quoted name holding a secret word, in either quotes, and blanks around '=' or ':'.
      {R"(upload reply {"access_token": "abc123", "ok":1} tail)", "upload reply {[redacted], \"ok\":1} tail"},
      {"sidecar said {'token': 'abc123', 'n': 1}", "sidecar said {[redacted], 'n': 1}"},
      {"config api_key = abc123 loaded", "config [redacted] loaded"},
      {"token= abc123 next", "[redacted] next"},
      {"Token : abc123 next", "[redacted] next"},
      // Robot and webhook addresses keep their scheme and host.
      {"send https://open.feishu.cn/open-apis/bot/v2/hook/0a1b-2c3d failed",
       "send https://open.feishu.cn/[redacted] failed"},
      {"https://open.larksuite.com/open-apis/bot/v2/hook/abc", "https://open.larksuite.com/[redacted]"},
      {"url=\"https://oapi.dingtalk.com/robot/send?access_token=abc123&timestamp=1\" next",
       "url=\"https://oapi.dingtalk.com/[redacted]\" next"},
      {"https://hooks.slack.com/services/T000/B000/XXXX", "https://hooks.slack.com/[redacted]"},
      {"posted to http://10.0.0.5:8080/api/WebHook/abc?k=1, retry", "posted to http://10.0.0.5:8080/[redacted] retry"},
      // Look-alikes stay.
      {"design=flat assign=1 x_sign=2 signal=up", "design=flat assign=1 x_sign=2 signal=up"},
      {"sk-short task-0123456789abcdefghij lang=sk-SK", "sk-short task-0123456789abcdefghij lang=sk-SK"},
      {"https://example.com/docs/page?x=1 https://feishu.cn.evil.example/x https://notdingtalk.com/robot",
       "https://example.com/docs/page?x=1 https://feishu.cn.evil.example/x https://notdingtalk.com/robot"},
      {"https://open.feishu.cn ftp://hooks.example/x cwd=/tmp", "https://open.feishu.cn ftp://hooks.example/x cwd=/tmp"},
      // One JSON record holding each family.
      {R"({"details":{"src":"https://h/o?sign=abc"},"message":"sk-0123456789abcdefABCD","stack":"Bearer q\npassword=p"})",
       R"({"details":{"src":"https://h/o?[redacted]"},"message":"[redacted]","stack":"Bearer [redacted]\n[redacted]"})"},
      {R"({"hook":"https://open.feishu.cn/open-apis/bot/v2/hook/x","pwd":"p","userPwd":1})",
       R"({"hook":"https://open.feishu.cn/[redacted]","pwd":"[redacted]","userPwd":"[redacted]"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redact_diagnostic_text(row.text), row.redacted) << row.text;
    expect_same(row.text);
  }
}

// A raw query keeps its shape: a parameter that a rule matches once decoded
// keeps its name, and one holding the run token goes whole.
TEST(LogRedaction, QueryParametersAreMaskedOneByOne) {
  const struct {
    const char* query;
    const char* redacted;
  } rows[] = {
      {"symbol=600000.SH&request_id=r1&x=", "symbol=600000.SH&request_id=r1&x="},
      {"", ""},
      {"a&&b=", "a&&b="},
      {"symbol=1&password=p1&pwd=p2&Passwd=p3", "symbol=1&password=[redacted]&pwd=[redacted]&Passwd=[redacted]"},
      {"q-signature=abc&sign=z&X-Amz-Signature=y", "q-signature=[redacted]&sign=[redacted]&X-Amz-Signature=[redacted]"},
      {"note=sk-0123456789abcdefXYZ&key=sk%2D0123456789abcdefXYZ", "note=[redacted]&key=[redacted]"},
      {"auth=Bearer+abc&a=Bearer%20def", "auth=[redacted]&a=[redacted]"},
      {"hook=https%3A%2F%2Fopen.feishu.cn%2Fopen-apis%2Fbot%2Fv2%2Fhook%2Fabc&ok=https%3A%2F%2Fexample.com%2Fa",
       "hook=[redacted]&ok=https%3A%2F%2Fexample.com%2Fa"},
      {"ding=https://oapi.dingtalk.com/robot/send?access_token=t1", "ding=[redacted]"},
      {"sk-0123456789abcdefXYZ&b=1", "[redacted]&b=1"},
      {"pass%77ord=x&to=1", "pass%77ord=[redacted]&to=1"},
      // The run token wherever it stands: a value, a name, within a value, encoded.
      {"layout_id=run-tok&x=1", "[redacted]&x=1"},
      {"run-tok=1&x=ab%72un-tokcd&y=run%2Dtok", "[redacted]&[redacted]&[redacted]"},
  };
  for (const auto& row : rows) EXPECT_EQ(redact_query_text(row.query, kToken), row.redacted) << row.query;
}

// Members the service named keep their names; what they hold passes the
// redaction as text, as an outside value or as a raw query.
TEST(LogRedaction, RecordMembersByKind) {
  nlohmann::json record = {
      {"has_token", true},
      {"count", 3},
      {"none", nullptr},
      {"symbol", "sk-0123456789abcdefXYZ"},
      {"reason", "posted run-tok"},
      {"raw_query", "a=1&password=p&b=run-tok"},
      {"previous_symbol", {{"pwd", "p"}, {"s", "https://hooks.example/x"}, {"n", 1}}},
      {"list", {"token=t", 2}},
      {"bytes", "bad \xC3\x28 ok"},
  };
  redact_log_record(record, kToken, {"raw_query"});
  EXPECT_EQ(record.dump(),
            R"({"bytes":"bad )" "\xEF\xBF\xBD" R"(( ok","count":3,"has_token":true,"list":["[redacted]",2],"none":null,)"
            R"("previous_symbol":{"n":1,"pwd":"[redacted]","s":"https://hooks.example/[redacted]"},)"
            R"("raw_query":"a=1&password=[redacted]&[redacted]","reason":"posted [redacted]",)"
            R"("symbol":"[redacted]"})");
  nlohmann::json text = "pwd=x";
  redact_log_record(text, {});
  EXPECT_EQ(text, "[redacted]");
}

TEST(LogRedactionDifferential, JsonTable) {
  const char* const docs[] = {
      // Order, duplicates, nesting, blanks.
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"b":{"y":1,"x":[3,{"d":4,"c":5}]},"a":[]})",
      " \t{ \"z\" : 1 ,\r\n \"y\" : [ true , false , null ] } \n", R"([])", R"({})", R"([{}, [], ""])",
      R"({"a":1,"b":2,"a":3,"b":{"c":4}})",
      // Secret names, with containers and bad values.
      R"({"Password":{"x":[1,2,{"y":"z"}]},"access_token":7,"MyCookie":null,"api_key":[1,[2]]})",
      R"({"token":1.5e999})", R"({"token":"\ud800"})", R"({"secret":{"a":1,}})",
      // Numbers.
      R"([0,-0,1,-1,12345678901234567890,18446744073709551615,18446744073709551616,-9223372036854775808])",
      R"([-9223372036854775809,1.0,1.50,-0.0,1e5,1E+5,2.5e-3,1e308,1e-400,5e-324,123456789012345678901234567890])",
      R"([1e400])", R"([01])", R"([1.])", R"([.5])", R"([-])", R"([1e])", R"([0.1,0.2,3.14159,100.0,1e15,1e16,1e-5])",
      // Strings: escapes, control characters, UTF-8.
      R"(["a\"b\\c\/d\b\f\n\r\t", "\u0000\u001f\u007f\u00e9\u4e2d", "\ud83d\ude00", "\u00E9"])",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\x"])", R"(["\u12"])",
      "[\"tab\there\"]", "[\"caf\xC3\xA9 \xE4\xB8\xAD\"]", "[\"bad \xC3\"]", "[\"bad \xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]", "[\"\xF0\x9F\x98\x80\"]", "[\"\x7F\"]",
      // Strings redacted as text: lines, nested documents.
      R"({"u":"http://h/?token=abc&x=1","p":"/home/bob/x","h":"Authorization: Bearer q"})",
      R"({"m":"line one token=a\nline two /Users/eve/x\n{\"b\":1,\"a\":\"token=z\"}"})",
      R"({"m":"{\"z\":1,\"password\":\"p\",\"n\":\"[\\\"token=q\\\"]\"}"})", R"({"m":" [1, 2] "})",
      R"({"m":"{broken"})", R"(["[\"x\"]\n[1,"])",
      // The run token in values and names.
      R"({"run-tok":1,"x":"run-tok"})", R"({"a\u002drun-tok":1,"a-[redacted]":2,"b":"r\u0075n-tok"})",
      R"({"run-tok":1,"[redacted]":2})", R"({"\u0072un-tok":{"\u0072un-tok":"v"}, "zz":"run-tok run-tok"})",
      R"({"xrun-tokx":1,"x[redacted]x":2,"a":3})",
      // Not one document.
      R"({"a":1}{"b":2})", R"({"a":1} x)", R"({"a":1,})", R"([1,])", R"({"a" 1})", R"({a:1})", R"({"a":tru})",
      R"({"a":nul})", R"(["a)", "{\"a\":\"b\nc\"}", "\xEF\xBB\xBF{\"a\":1}",
      // Several lines, some of them documents.
      "{\"b\":1}\n{\"a\":\"token=x\"}\r\nplain token=y\n\n[1, 2]\n{bad",
      "{\n  \"z\": 1,\n  \"a\": [\n    2\n  ]\n}\n",
  };
  for (const char* doc : docs) expect_same(doc);
}

// A raw NUL byte is never part of a JSON text. The first implementation's
// parser took it for the end of the input, so a document followed by a NUL
// kept the document and silently dropped the rest; the one pass reads such a
// line as text and keeps every byte (secrets still masked).
TEST(LogRedactionDifferential, NulByteEndsNoDocument) {
  using namespace std::string_literals;
  const struct {
    std::string text, redacted;
  } rows[] = {
      {"{}\0"s, "{}\0"s},
      {"{\"a\":1}\0 token=x"s, "{\"a\":1}\0 [redacted]"s},
      {"[1]\0\n{\"password\":\"p\"}"s, "[1]\0\n{\"password\":\"[redacted]\"}"s},
      {"{\"a\":\"x\0\"}"s, "{\"a\":\"x\0\"}"s},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(redact_diagnostic_text(row.text), row.redacted) << row.text;
    EXPECT_EQ(redact_json_text(row.text), std::nullopt) << row.text;
    expect_same(row.text);
  }
}

// Random texts built from fragments that matter to either implementation.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> fragments = {
      "token", "Token", "password", "passwd", "secret", "api_key", "authorization", "Cookie", "=", ":", "\":",
      "\"", " ", "\t", "&", ",", "]", "}", "{", "[", "Bearer ", "bearer ", "/home/", "/Users/", "/", "<user>",
      "[redacted]", "run-tok", "run", "-tok", "\n", "\r", "\\", "\\\"", "\\n", "\\u00e9", "\\ud83d\\ude00",
      "\\u0000", "1", "-0", "1.5", "1e400", "true", "null", "x", "abc", "\xC3\xA9", "\xE4\xB8\xAD", "\xC3",
      "sk-", "0123456789abcdef", "sign=", "sig", "Signature=", "q-signature", "?", ".", "_",
      "pwd", "https://", "http://", "HTTP", "s://", "open.feishu.cn", "dingtalk.com", "hook", "HOOK", "@", "#",
      "'", "<", ">", "`", ":8",
  };
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> count(0, 24);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += fragments[pick(rng)];
  return out;
}

// A random JSON value whose names and strings mix secret words, tokens and text.
void random_json(std::mt19937& rng, std::string& out, int depth) {
  static const std::vector<std::string> names = {
      "a", "b", "Token", "my_password", "x-cookie", "note", "run-tok", "a-run-tok", "a-[redacted]", "b",
      "\\u0061", "api_key", "z", "url", "\xC3\xA9", "",
  };
  static const std::vector<std::string> scalars = {
      "1", "-0", "0", "-12", "3.25", "1e2", "-1.5E-3", "18446744073709551616", "true", "false", "null",
      "\"plain\"", "\"token=abc&x\"", "\"Bearer xyz\"", "\"/home/ann/x\"", "\"run-tok\"", "\"a\\nb token=c\"",
      "\"{\\\"k\\\":\\\"password=p\\\",\\\"a\\\":1}\"", "\"[1 , 2]\"", "\"\\u00e9\\t\"", "\"\"",
      "\"https://h/?sign=x&sig=y\"", "\"key sk-0123456789abcdefXY\"",
      "\"https://open.feishu.cn/open-apis/bot/v2/hook/x y\"", "\"see http://a.example/webhook?k=1\"",
  };
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 1 : 3);
  std::uniform_int_distribution<int> width(0, 4);
  const int k = kind(rng);
  if (k <= 1) {
    out += scalars[std::uniform_int_distribution<size_t>(0, scalars.size() - 1)(rng)];
    return;
  }
  const bool object = k == 2;
  out += object ? "{" : "[";
  for (int i = 0, n = width(rng); i < n; ++i) {
    if (i) out += rng() % 8 == 0 ? " , " : ",";
    if (object) {
      out += "\"" + names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)] + "\"";
      out += rng() % 8 == 0 ? " : " : ":";
    }
    random_json(rng, out, depth + 1);
  }
  out += object ? "}" : "]";
}

TEST(LogRedactionDifferential, RandomizedTexts) {
  std::mt19937 rng(38);
  for (int i = 0; i < 4000; ++i) {
    expect_same(random_text(rng));
    std::string doc;
    random_json(rng, doc, 0);
    expect_same(doc);
    // A damaged document: one byte dropped or a fragment spliced in.
    if (!doc.empty()) {
      std::string bad = doc;
      bad.erase(rng() % bad.size(), 1);
      expect_same(bad);
      bad = doc;
      bad.insert(rng() % bad.size(), random_text(rng));
      expect_same(bad);
    }
    // JSON lines mixed with plain lines.
    std::string lines = doc + "\n" + random_text(rng) + "\n";
    random_json(rng, lines, 0);
    expect_same(lines);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace orv
