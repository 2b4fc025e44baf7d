// The growth table's rows of short texts from outside, at lengths no honest
// peer sends: request targets, queries, origins and hosts of the page, header
// values and small replies of services, settings texts and base64 texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/account/account_network.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/local_auth.hpp"
#include "backend/core/local_page.hpp"
#include "backend/diagnostics/feedback_package.hpp"
#include "backend/diagnostics/server_time.hpp"
#include "backend/history/history_query.hpp"
#include "backend/tdx_universe/tdx_universe_builder.hpp"
#include "base64.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/http_extract.hpp"
#include "platform/http_router.hpp"
#include "support/growth_table.hpp"
#include "support/scoped_env.hpp"
#include "update_platform/update_manifest.hpp"
#include "update_platform/update_signature.hpp"

namespace orv::test {

namespace {

GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// A query of `n` pairs with percent escapes and plus signs, the history
// route's own names among them.
std::string long_query(std::size_t n) {
  // For n = 1 the result is "symbol=SH600000&resolution=15&k0=a%20b+c%E4%B8%AD", so a query holds
  // n + 2 pairs. The added names all differ, which keeps a parser that stores by name from folding
  // them into one entry.
  std::string q = "symbol=SH600000&resolution=15";
  for (std::size_t i = 0; i < n; ++i) q += "&k" + std::to_string(i) + "=a%20b+c%E4%B8%AD";
  return q;
}

// Standard base64 of 3n bytes of text.
std::string base64_of_length(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A text of exactly 3n bytes needs no "=" padding, so the result is 4n characters long with no
  // special last group; n = 0 gives an empty string.
  std::string text;
  while (text.size() < 3 * n) text += "untrusted comment: signature line\n";
  text.resize(3 * n);
  std::string out;
  // Three bytes become one 24-bit number, read back as four 6-bit indexes into kAlphabet, highest
  // first. The first group "unt" is 0x756e74, which splits into 29, 22, 57 and 52 and gives
  // "dW50". The casts to unsigned char keep a byte above 0x7f from being sign-extended over its
  // neighbours.
  for (std::size_t i = 0; i + 3 <= text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  return out;
}

}  // namespace

// The braces fill GrowthRow in declaration order: name, function, source, n, generate, drive;
// reaches stays empty. The lambdas capture nothing, as they must to convert to the struct's plain
// function pointers. growth_inventory_faults() looks for the last part of the function name in the
// source file, so a rename or move there has to be followed here.
void add_text_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"request target, many segments", "canonical_request_target", "src/platform/http_router.cpp",
                  200000,
                  [](std::size_t n) {
                    // The running length numbers the segments, so they differ: "/seg%200", then
                    // "/seg%208", then "/seg%2016". Only the path grows with n; the query stays at
                    // eight added pairs.
                    std::string t;
                    while (t.size() < n) t += "/seg%20" + std::to_string(t.size());
                    return t + "?" + long_query(8);
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(http::canonical_request_target(in)); }});
  rows.push_back({"request path percent-decoded", "percent_decode", "src/platform/http_router.cpp", 200000,
                  [](std::size_t n) {
                    // Each 16-byte round mixes an escaped UTF-8 character, an escaped slash and
                    // "%zz", which is no valid escape. The outcome tells only whether any text
                    // came back, not whether it was decoded right.
                    std::string t;
                    while (t.size() < n) t += "%E4%B8%AD%2Fa%zz";
                    return t;
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(!http::percent_decode(in).empty()); }});
  // long_query itself is the generator, so n counts pairs here, not bytes: 20000 pairs come to
  // nearly half a megabyte.
  rows.push_back({"query, many pairs", "parse_query", "src/platform/http_extract.cpp", 20000, long_query,
                  [](GrowthContext&, const std::string& in) { return outcome(!http::parse_query(in).empty()); }});
  rows.push_back({"query fields of a record, many pairs", "read_query_fields", "src/platform/http_extract.cpp", 20000,
                  long_query, [](GrowthContext&, const std::string& in) {
                    // The query holds the first two keys and neither of the last two, so the row
                    // covers present and absent keys alike.
                    static constexpr std::string_view kKeys[] = {"symbol", "resolution", "from", "to"};
                    return outcome(http::read_query_fields(in, kKeys).has_value());
                  }});
  rows.push_back({"query component decoded", "decode_query_component", "src/backend/core/local_auth.cpp", 200000,
                  [](std::size_t n) {
                    std::string t;
                    while (t.size() < n) t += "a%20b+%E4%B8%AD";
                    return t;
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(!decode_query_component(in).empty()); }});
  rows.push_back({"history query, many pairs", "parse_history_query", "src/backend/history/history_query.cpp", 20000,
                  long_query, [](GrowthContext&, const std::string& in) {
                    // The symbol is the first pair of the query, so kAccepted means it came
                    // through the n pairs that follow it.
                    return outcome(history::parse_history_query(in).symbol == "SH600000");
                  }});
  // n zeros after the right port make it a wrong one: 81230 for n = 1. The exact origin is tried
  // beside the long one, since a function that refuses everything would otherwise give kAccepted
  // too.
  rows.push_back({"page origin, long", "is_local_page_origin", "src/backend/core/local_page.cpp", 200000,
                  [](std::size_t n) { return "http://127.0.0.1:8123" + std::string(n, '0'); },
                  [](GrowthContext&, const std::string& in) {
                    // A long origin is refused; the row checks the refusal stays linear.
                    return outcome(!is_local_page_origin(in, 8123) && is_local_page_origin("http://127.0.0.1:8123", 8123));
                  }});
  rows.push_back({"request host, long", "is_loopback_host", "src/backend/core/local_page.cpp", 200000,
                  [](std::size_t n) { return "localhost:" + std::string(n, '8'); },
                  [](GrowthContext&, const std::string& in) {
                    // kAccepted needs both halves: the long host refused and the exact one taken.
                    return outcome(!is_loopback_host(in, 8123) && is_loopback_host("localhost:8123", 8123));
                  }});
  rows.push_back({"proxy exemptions, many entries", "SystemMatcher::intercept", "src/backend/core/http_client.cpp",
                  5000,
                  [](std::size_t n) {
                    std::string list;
                    for (std::size_t i = 0; i < n; ++i)
                      list += (i % 2 ? "10." + std::to_string(i % 256) + ".0.0/16," : "h" + std::to_string(i) + ".example,");
                    return list + "quotes.example";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // Both variables must be set before from_environment() is called, and env
                    // stays in scope until the two lookups are done.
                    ScopedEnv env;
                    env.set("HTTPS_PROXY", "http://proxy.invalid:3128");
                    env.set("NO_PROXY", in);
                    const SystemMatcher matcher = SystemMatcher::from_environment();
                    // One host must be exempt and another must not, so a matcher that intercepts
                    // everything or nothing gives kRefused.
                    return outcome(!matcher.intercept("https://quotes.example/a").has_value() &&
                                   matcher.intercept("https://other.example/a").has_value());
                  }});
  // The value sits between two runs of n blanks, so trimming has n characters to pass at either
  // end.
  rows.push_back({"Retry-After header, long", "parse_retry_after", "src/backend/account/account_network.cpp", 200000,
                  [](std::size_t n) { return std::string(n, ' ') + "120" + std::string(n, ' '); },
                  [](GrowthContext&, const std::string& in) { return outcome(account::parse_retry_after(in).has_value()); }});
  // The number carries a plus sign, with n spaces before it and n line feeds after it.
  rows.push_back({"server time reply, padded", "parse_server_time", "src/backend/diagnostics/server_time.cpp", 200000,
                  [](std::size_t n) { return std::string(n, ' ') + "+1700000000" + std::string(n, '\n'); },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::parse_server_time(in).has_value());
                  }});
  rows.push_back({"update version texts", "version_is_newer", "src/update_platform/update_manifest.cpp", 200000,
                  [](std::size_t n) {
                    // n = 5 gives "1.0.0"; an even n ends one character longer than asked.
                    std::string v = "1";
                    while (v.size() < n) v += ".0";
                    return v;
                  },
                  [](GrowthContext&, const std::string& in) {
                    // A version is not newer than itself, and with no differing part a comparison
                    // can't stop early: it has to walk both texts to the end.
                    return outcome(!update::version_is_newer(in, in));
                  }});
  // n counts groups of four characters: 50000 of them are 200000 characters that stand for 150000
  // bytes.
  rows.push_back({"update signature base64", "decode_base64_text", "src/update_platform/update_signature.cpp", 50000,
                  base64_of_length, [](GrowthContext&, const std::string& in) {
                    return outcome(update::decode_base64_text(in).has_value());
                  }});
  rows.push_back({"upload body base64", "decode_base64_strict", "src/backend/diagnostics/feedback_package.cpp", 50000,
                  base64_of_length, [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::decode_base64_strict(in).has_value());
                  }});
  rows.push_back({"engine base64", "decode_base64_standard", "client-market-executor/src/base64.cpp", 50000,
                  base64_of_length, [](GrowthContext&, const std::string& in) {
                    return outcome(cme::decode_base64_standard(in).has_value());
                  }});
  rows.push_back({"TDX server list setting, many entries", "parse_tdx_endpoints",
                  "src/backend/tdx_universe/tdx_universe_builder.cpp", 20000,
                  [](std::size_t n) {
                    // The last number of the host runs from 1 to 250 and then starts over, so
                    // entry 250 repeats entry 0 and longer lists add only duplicates.
                    std::string list;
                    for (std::size_t i = 0; i < n; ++i) list += (i ? ", " : "") + std::string("10.0.0.") + std::to_string(i % 250 + 1) + ":7709";
                    return list;
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(tdx::parse_tdx_endpoints(in).has_value()); }});
  rows.push_back({"memory pressure file, long", "read_memory_pressure", "src/host_diagnostics/host_diagnostics.cpp",
                  200000,
                  [](std::size_t n) {
                    // The blanks go at the end of the second line, so one line grows while the
                    // fields keep their places.
                    return "some avg10=1.25 avg60=0.50 avg300=0.10 total=123\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0" +
                           std::string(n, ' ') + "\n";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The function takes a path, so the input goes through a file, which put()
                    // replaces on each run.
                    return outcome(read_memory_pressure(context.put(context.root() / "pressure_memory", in)).level.has_value());
                  }});
}

}  // namespace orv::test
