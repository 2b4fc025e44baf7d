// The growth table's rows of replies of outside services and of the sidecar:
// account, data service, market router, CDN, update manifest, overseas
// replies and their expansion, TDX frames, exchange lists, quote merges and
// the sidecar's handshake and answers.
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/account/account_keychain.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "backend/history/history_capabilities_decode.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_package_manifest.hpp"
#include "backend/indicators/intraday_fetch.hpp"
#include "backend/market/quote_merge.hpp"
#include "backend/market/sidecar_bridges.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_transport/compact_history.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "backend/sectors/member_heat.hpp"
#include "backend/tdx_universe/exchange_etf_lists.hpp"
#include "backend/tdx_universe/tdx_protocol.hpp"
#include "desktop/sidecar_launch.hpp"
#include "platform/json_text.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"
#include "update_platform/update_manifest.hpp"

namespace orv::test {

namespace {

using nlohmann::json;

// Folds a reader's yes or no into the two results a run reports here. Runs whose reader takes a
// parsed value return kRefused themselves when the text is not JSON, so a refusal can come from
// either stage.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// The generic value of a reply (the readers below take one).
bool generic(const std::string& in, json& out) { return parse_json_text(in, out).ok; }

// `n` one-minute bars as router columns.
std::string router_columns(std::size_t n) { return bar_columns(n, 1000, 60); }

// The compact overseas reply of `n` bars: deltas from the first close in cents.
std::string compact_reply(std::size_t n) {
  // The seed is fixed, so every call with the same n builds the same text. The order of the draws
  // is part of that: the engine is shared by all columns, and one more or one fewer draw per bar
  // changes everything after it.
  std::mt19937_64 rng(7);
  // Closes and opens may move either way, by up to 15 cents. The h and l columns draw from 0 to 9
  // and are never negative.
  std::uniform_int_distribution<int> step(-15, 15), wick(0, 9);
  std::string t = "[", c = "[", o = "[", h = "[", l = "[";
  for (std::size_t i = 0; i < n; ++i) {
    const char* sep = i ? "," : "";
    // The first entry is absolute and the later ones are differences, so three bars give
    // [1764552600,60,60.
    t += sep + std::to_string(i ? 60 : 1764552600);
    // At scale 100 the first close, 18250, stands for 182.50. Steps of -15 to 15 have a standard
    // deviation of about 9, so after 50000 bars the walk has typically drifted by some 2000 cents,
    // and the running close stays well above zero.
    c += sep + std::to_string(i ? step(rng) : 18250);
    o += sep + std::to_string(step(rng));
    h += sep + std::to_string(wick(rng));
    l += sep + std::to_string(wick(rng));
  }
  // The column strings are still open at this point and get their closing brackets here. With n of
  // 0 each column therefore becomes an empty array and the text stays valid JSON.
  return R"({"s":"ok","ov_compact":{"v":1,"scale":100,"t":)" + t + "],\"c\":" + c + "],\"o\":" + o + "],\"h\":" + h +
         "],\"l\":" + l + "]}}";
}

// `n` bar objects {"t":..,"o":..,"h":..,"l":..,"c":..,"v":..,"a":..}.
std::string bar_objects(std::size_t n) {
  // One price serves as open, high, low and close, so no bar can have a high below its low. The
  // price cycles through 13 values from 10.5 to 22.5. Bar 14, for example, has t 1700000840, price
  // 11.5, v 114 and a 1014.
  return json_list(n, [](std::size_t i) {
    const std::string p = std::to_string(10 + i % 13) + ".5";
    return "{\"t\":" + std::to_string(1700000000 + 60 * i) + ",\"o\":" + p + ",\"h\":" + p + ",\"l\":" + p +
           ",\"c\":" + p + ",\"v\":" + std::to_string(100 + i) + ",\"a\":" + std::to_string(1000 + i) + "}";
  });
}

// Two rows share this text: one decodes the whole answer from its characters, the other parses it
// first and takes only the bars. The count in native_history_rows is written from the same n as
// the bar list, so the two agree at every size.
std::string capabilities_answer(std::size_t n) {
  return "{\"s\":\"ok\",\"_elapsed_ms\":41.7,\"request_class\":\"main_visible\",\"detail\":{\"native_history_bars\":" +
         bar_objects(n) +
         ",\"outstanding_share_timeline\":[{\"date\":\"2023-06-30\",\"outstanding_share\":2.9352e10}]},"
         "\"pytdx\":{\"native_history_rows\":" +
         std::to_string(n) + ",\"native_history_source_exhausted\":false}}";
}

// Quote records {"n":symbol,"s":"ok","v":{...}} for symbols [from, from + n).
std::string quote_records(std::size_t from, std::size_t n) {
  // Each record holds the characters "n": exactly once. The quote merge row counts records by
  // searching for them, so a further member of that name would throw its count off.
  return "{\"s\":\"ok\",\"d\":" + json_list(n, [from](std::size_t i) {
           return "{\"n\":\"" + stock_symbol(from + i) + "\",\"s\":\"ok\",\"v\":{\"lp\":1.5,\"ch\":0.1}}";
         }) +
         "}";
}

// Sets the body alone; the status and the headers keep whatever a default http::Response has.
http::Response reply_of(std::string body) {
  http::Response r;
  r.body = std::move(body);
  return r;
}

// A security list page of `n` records (TDX frame body: count, then records).
std::string tdx_security_page(std::size_t n) {
  // The count field has two bytes. Without this limit 65536 records would be announced as 0, since
  // both of the bytes written below would be zero.
  n = std::min<std::size_t>(n, 65535);
  // Starts zero-filled, so whatever is not written below reads as zero bytes. With n of 0 the body
  // is just the two count bytes.
  std::string body(2 + tdx::kTdxRecordSize * n, '\0');
  // The count goes low byte first: 4000 is 0x0FA0 and is written as A0, then 0F.
  body[0] = static_cast<char>(n & 0xff);
  body[1] = static_cast<char>(n >> 8);
  for (std::size_t i = 0; i < n; ++i) {
    // The number always has six digits. As n is at most 65535 here, the remainder never wraps and
    // the codes run from 600000 without a repeat.
    const std::string code = std::to_string(600000 + i % 100000);
    // Replaces exactly as many bytes as it writes, so the body keeps its length. A replacement of
    // another length would shift every record after it.
    body.replace(2 + i * tdx::kTdxRecordSize, code.size(), code);
  }
  return body;
}

}  // namespace

// Appends the rows in a fixed order and leaves those already in the vector alone. Each row pairs a
// function that builds a text from a size with one that runs a reader over such a text. Neither
// captures anything, so rows share no state and whatever a run needs must be in the text, the
// context or a constant. Some rows end with a string of further function names.
void add_reply_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"account token reply, long tokens", "account_token_reply",
                  "src/backend/account/account_keychain.cpp", 200000,
                  [](std::size_t n) {
                    // Both tokens grow with n, so the text gains two characters or more for each
                    // step of n while the other members stay short.
                    return "{\"access_token\":" + long_json_string(n) + ",\"refresh_token\":" + long_json_string(n) +
                           ",\"access_expires_in\":60,\"user\":{\"id\":\"u7\"}}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json reply;
                    // The reader takes a parsed value, so the parse is part of this run, and a
                    // text that fails it never reaches the reader.
                    if (!generic(in, reply)) return GrowthOutcome::kRefused;
                    return outcome(account::account_token_reply(reply, 1700000000).has_value());
                  }});
  rows.push_back({"market package manifest, many files", "parse_market_manifest",
                  "src/backend/market_packages/market_manifest.cpp", 20000,
                  [](std::size_t n) {
                    // File names are distinct, and the size of each file is its index, so the
                    // first entry has 0 bytes. The digest is a two-character filler; a parser made
                    // stricter about digests may turn this row into a refusal.
                    return "{\"version\":\"v1\",\"files\":" + json_list(n, [](std::size_t i) {
                             return "{\"file\":\"f" + std::to_string(i) + ".json.gz\",\"bytes\":" + std::to_string(i) +
                                    ",\"sha256\":\"ab\"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::parse_market_manifest(in).has_value());
                  }});
  rows.push_back({"market package grants, many grants", "parse_market_grant_response",
                  "src/backend/market_packages/market_manifest.cpp", 20000,
                  [](std::size_t n) {
                    // Every grant has its own key and its own URL, so none can be dropped as a
                    // repeat of another.
                    return "{\"grants\":" + json_list(n, [](std::size_t i) {
                             return "{\"key\":\"k" + std::to_string(i) + "\",\"url\":\"https://cdn.example/o" +
                                    std::to_string(i) + "?sig=x\"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::parse_market_grant_response(in).has_value());
                  }});
  rows.push_back({"data service package manifest, many packages", "read_data_server_manifest",
                  "src/backend/history/history_package_manifest.cpp", 20000,
                  [](std::size_t n) {
                    // Symbols count up from 600000 and keep six digits for the first 400000
                    // packages. Each package lists two periods, so there are 2n period strings to
                    // read.
                    return "{\"packages\":" + json_list(n, [](std::size_t i) {
                             return "{\"file\":\"p" + std::to_string(i) + ".arrow\",\"symbol\":\"" +
                                    std::to_string(600000 + i) + "\",\"periods\":[\"15m\",\"1D\"],\"bytes\":5}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(history::read_data_server_manifest(in).has_value());
                  }});
  rows.push_back({"object storage signing answer, long URL", "read_cos_sign_response",
                  "src/backend/history/history_data_server.cpp", 200000,
                  [](std::size_t n) { return "{\"download_url\":\"https://cos.example/" + std::string(n, 'a') + "\"}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(history::read_cos_sign_response(in).has_value());
                  }});
  rows.push_back({"stream ticket document, many members", "read_ticket_document",
                  "src/backend/market_transport/stream_ticket_cache.cpp", 8000,
                  [](std::size_t n) {
                    // The wanted members are short and come first; the growing part sits under a
                    // name of its own after them.
                    return "{\"ticket\":\"t\",\"expires_at\":1700000000,\"extra\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_ticket_document(in).has_value());
                  }});
  rows.push_back({"market router history answer, many bars", "read_history_answer",
                  "src/backend/market_transport/market_router_udf_history.cpp", 20000, router_columns,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::read_history_answer(in).has_value());
                  }});
  // Built by the same function as the row before, so at equal n the reader and the summary get
  // identical text and their results can be compared.
  rows.push_back({"market router history summary, many bars", "summarize_plain_history_answer",
                  "src/backend/market_transport/market_router_udf_history.cpp", 20000, router_columns,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::summarize_plain_history_answer(in).has_value());
                  }});
  rows.push_back({"overseas compact reply expanded, many bars", "expand_compact_history",
                  "src/backend/market_transport/compact_history.cpp", 50000, compact_reply,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::expand_compact_history(in).has_value());
                  }});
  // The fixed seed in compact_reply gives this row the very text of the row before, so the two
  // expansions differ only in the function called.
  rows.push_back({"overseas compact reply, strict expansion", "expand_compact_history_strict",
                  "src/backend/market_transport/compact_history.cpp", 50000, compact_reply,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market_transport::expand_compact_history_strict(in).has_value());
                  }});
  rows.push_back({"update manifest, many platforms", "parse_update_manifest",
                  "src/update_platform/update_manifest.cpp", 20000,
                  update_manifest_text,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(update::parse_update_manifest(in).has_value());
                  }});
  rows.push_back({"SZSE fund list page, many rows", "read_szse_etf_page",
                  "src/backend/tdx_universe/exchange_etf_lists.cpp", 20000,
                  [](std::size_t n) {
                    // The page claims n records on one page and carries exactly n rows, so its own
                    // totals are consistent at every size.
                    return "[{\"metadata\":{\"recordcount\":" + std::to_string(n) + ",\"pagecount\":1},\"data\":" +
                           json_list(n, [](std::size_t i) {
                             // Codes repeat after 1000 rows: rows 0 and 1000 both have 159000 but
                             // are named ETF 0 and ETF 1000. Large pages therefore hold many rows
                             // per code.
                             const std::string code = std::to_string(159000 + i % 1000);
                             // Code and name come wrapped in link markup, and the code also
                             // appears inside the link's address, so the visible text has to be
                             // told from the attribute.
                             return "{\"sys_key\":\"<a href='/f/" + code + "'><u>" + code +
                                    "</u></a>\",\"kzjcurl\":\"<a href='x'><u>ETF " + std::to_string(i) + "</u></a>\"}";
                           }) +
                           "}]";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json reply;
                    if (!generic(in, reply)) return GrowthOutcome::kRefused;
                    return outcome(tdx::read_szse_etf_page(reply).has_value());
                  }});
  rows.push_back({"SSE fund list page, many rows", "read_sse_etf_page",
                  "src/backend/tdx_universe/exchange_etf_lists.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"pageHelp\":{\"total\":" + std::to_string(n) + "},\"result\":" +
                           json_list(n, [](std::size_t i) {
                             // The names carry a blank at either end. Codes run from 510000 to
                             // 518999 and then start again, so from 9000 rows on there are
                             // repeats.
                             return "{\"fundCode\":\"" + std::to_string(510000 + i % 9000) +
                                    "\",\"secNameFull\":\" ETF " + std::to_string(i) + " \"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json reply;
                    if (!generic(in, reply)) return GrowthOutcome::kRefused;
                    return outcome(tdx::read_sse_etf_page(reply).has_value());
                  }});
  rows.push_back({"fund list pages merged, many listings", "finish_etf_list",
                  "src/backend/tdx_universe/exchange_etf_lists.cpp", 20000,
                  [](std::size_t n) {
                    // Scatters the numbers 0 to n-1 so that the listings arrive unsorted. As 7919
                    // is prime, each number comes once unless n is a multiple of it; n of 5 gives
                    // 0, 4, 3, 2, 1. For a multiple of 7919 only a few values would come, over and
                    // over.
                    return json_list(n, [n](std::size_t i) { return std::to_string((i * 7919) % n); });
                  },
                  [](GrowthContext&, const std::string& in) {
                    json codes;
                    if (!generic(in, codes)) return GrowthOutcome::kRefused;
                    std::vector<tdx::EtfListing> listings;
                    for (const json& c : codes) listings.push_back({std::to_string(c.get<int>()), "ETF"});
                    // Taken before the call, because the list is moved in the same argument list
                    // and the order in which arguments are evaluated is not fixed. A size()
                    // written there could be read from a list already emptied.
                    const std::size_t count = listings.size();
                    return outcome(tdx::finish_etf_list(std::move(listings), count, 0, "growth").has_value());
                  }});
  rows.push_back({"sidecar capabilities answer, many bars", "decode_source_capabilities",
                  "src/backend/history/history_capabilities_decode.cpp", 20000, capabilities_answer,
                  [](GrowthContext&, const std::string& in) {
                    // The decoder is handed a string of its own that it may change, while the
                    // row's text is const and stays as built. The copy is part of the run.
                    std::string body = in;
                    return outcome(history::decode_source_capabilities(body).has_value());
                  }, "capdec_object_answer decode_source_capabilities_generic"});
  rows.push_back({"sidecar native bars of an answer", "read_native_history_bars",
                  "src/backend/indicators/intraday_fetch.cpp", 20000, capabilities_answer,
                  [](GrowthContext&, const std::string& in) {
                    json answer;
                    if (!generic(in, answer)) return GrowthOutcome::kRefused;
                    // This reader returns a list and no separate sign of failure, so an empty list
                    // counts as refused.
                    return outcome(!indicators::read_native_history_bars(answer).empty());
                  }});
  rows.push_back({"sidecar member heat reply, bars and the latest day's", "heat_bars_of_reply",
                  "src/backend/sectors/member_heat.cpp", 10000,
                  [](std::size_t n) {
                    // The shorter list starts at bar 0 again, so it repeats the times of the first
                    // bars above: with n of 8 there are 8 bars and then 3 that equal the first
                    // three. The added 1 keeps it from ever being empty.
                    return "{\"s\":\"ok\",\"detail\":{\"native_history_bars\":" + bar_objects(n) +
                           ",\"latest_day_bars\":" + bar_objects(n / 4 + 1) + "}}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(!sectors::heat_bars_of_reply(in, true).empty());
                  }});
  rows.push_back({"sidecar handshake file, padded", "handshake_parse", "src/desktop/sidecar_launch.cpp", 200000,
                  [](std::size_t n) { return std::string(n, ' ') + "nonce1:4242:8123" + std::string(n, '\n'); },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(handshake_parse(in, "nonce1", 4242).has_value());
                  }});
  rows.push_back({"sidecar identity answer, padded", "identity_answer_ok", "src/desktop/sidecar_launch.cpp", 200000,
                  [](std::size_t n) {
                    // The empty line ends the headers, so all the padding belongs to the body. As
                    // in the handshake row, the nonce and the number in the text have their
                    // counterparts in the call.
                    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(n, ' ') +
                           "orvanta-pytdx-sidecar-v1:nonce1:4242" + std::string(n, '\n');
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(identity_answer_ok(in, "nonce1", 4242)); }});
  rows.push_back({"diagnostics upload reply, many members", "classify_upload_reply",
                  "src/backend/diagnostics/package_upload.cpp", 8000, mixed_json,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::classify_upload_reply(200, in).has_value());
                  }});
  rows.push_back({"quote replies merged, many symbols", "merge_quote_replies", "src/backend/market/quote_merge.cpp",
                  2000,
                  // The two replies one after the other, apart by a line feed; the second repeats half the first.
                  [](std::size_t n) { return quote_records(0, n) + "\n" + quote_records(n / 2, n); },
                  [](GrowthContext&, const std::string& in) {
                    // The records contain no line feed of their own, so the first one found is the
                    // seam between the replies.
                    const std::size_t cut = in.find('\n');
                    std::size_t n = 0;
                    // Recovers n from the text, since a run is not told the size. Only hits before
                    // the seam count; when the search finds nothing more it returns npos, which is
                    // not below cut, and the loop ends.
                    for (std::size_t at = in.find("\"n\":"); at < cut; at = in.find("\"n\":", at + 1)) ++n;
                    std::vector<std::string> symbols;
                    // The union of the two replies has n + n / 2 symbols, as half of the second
                    // repeats the first. For n of 5 that is 7, symbols 0 to 6, each asked for
                    // once.
                    for (std::size_t i = 0; i < n + n / 2; ++i) symbols.push_back(stock_symbol(i));
                    const std::string merged =
                        market::merge_quote_replies(reply_of(in.substr(0, cut)), reply_of(in.substr(cut + 1)), symbols);
                    // Compares bytes with a number of records, a coarse floor that a short error
                    // body falls under once n is large.
                    return outcome(merged.size() > n);
                  }, "parse_quote_part"});
  rows.push_back({"watchlist quote replies merged, many symbols", "merge_watchlist_quotes",
                  "src/backend/market/sidecar_bridges.cpp", 10000,
                  [](std::size_t n) {
                    return "{\"s\":\"ok\",\"quotes\":" +
                           json_members(n, [](std::size_t i) { return "{\"lp\":" + std::to_string(i) + "}"; }) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The same reply goes in on both sides, so every symbol is present twice and
                    // the merge has a counterpart for each one.
                    const std::string merged = market::merge_watchlist_quotes(reply_of(in), reply_of(in));
                    return outcome(merged.size() > 20);
                  }, "sidecar_merge_quotes_from"});
  rows.push_back({"TDX security list frame, many records", "parse_security_page",
                  "src/backend/tdx_universe/tdx_protocol.cpp", 4000, tdx_security_page,
                  [](GrowthContext&, const std::string& in) {
                    // A view of the text's own bytes, not a copy: the span is valid only as long
                    // as the string is.
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
                    auto records = tdx::parse_security_page(std::span<const std::uint8_t>(bytes, in.size()));
                    if (!records) return GrowthOutcome::kRefused;
                    // Decodes each record as well, so the run covers the record decoder and not
                    // just the split into records. The results are dropped; only a refusal of the
                    // page itself makes the row refused.
                    for (const auto& record : *records) (void)tdx::decode_security_record(record, "sh");
                    return GrowthOutcome::kAccepted;
                  }});
}

}  // namespace orv::test
