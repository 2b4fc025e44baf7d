// The growth table's rows of files of the data folder: stores, caches,
// snapshots, settings texts and the engine's strict reader they share.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/backtest/journal_store.hpp"
#include "backend/core/config.hpp"
#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "backend/workspace/workspace_records.hpp"
#include "desktop/startup.hpp"
#include "json_reader.hpp"
#include "platform/json_text.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"
#include "support/market_fixtures.hpp"

namespace orv::test {

namespace {

using nlohmann::json;

// Registers the rows for readers of stored files and settings texts. The generators repeat a small
// JSON record or text line n times, or stretch one member. A callback either gives the text
// straight to a parser or first writes it below the context's folders and then calls the file
// reader, so the write must come before the read. The reader's result is reduced to accepted or
// refused; where a returned value alone would prove little, the callback also checks that it is
// not empty.
GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// Three rows use this text: the snapshot decoder and both gzip readers. The names hold non-ASCII
// characters, so the readers meet multi-byte text in each row.
std::string quote_rows(std::size_t n) {
  return "{\"quote_ts\":\"t1\",\"rows\":" + json_list(n, [](std::size_t i) {
           return "{\"symbol\":\"" + stock_symbol(i) + "\",\"name\":\"股票" + std::to_string(i) +
                  "\",\"price\":12.5,\"change_pct\":1.25,\"amount\":123456.5,\"volume\":1000}";
         }) +
         "}";
}

// The active tab is ws_0, which exists only if n is at least 1. The tab state is inserted without
// quotes, so tab_state has to return a complete JSON value.
std::string workspace_store(std::size_t n) {
  return "{\"version\":1,\"profiles\":{\"anonymous\":{\"active_id\":\"ws_0\",\"tabs\":" +
         json_list(n,
                   [](std::size_t i) {
                     return "{\"id\":\"ws_" + std::to_string(i) + "\",\"title\":\"Tab\",\"revision\":3,"
                            "\"updated_at\":5,\"detached\":false,\"state\":" +
                            tab_state(i) + "}";
                   }) +
         "}}}";
}

}  // namespace

void add_file_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"engine strict reader, a document", "JsonDocument::parse", "client-market-executor/src/json_reader.cpp",
                  8000, mixed_json, [](GrowthContext&, const std::string& in) {
                    return outcome(cme::JsonDocument::parse(in, cme::JsonSource::kDocument).has_value());
                  }});
  // A reader that tries each element as a number and drops the refusal: every
  // refusal names its line and column, one element a line.
  rows.push_back({"engine strict reader, a refusal per element", "JsonDocument::position",
                  "client-market-executor/src/json_reader.cpp", 4000,
                  [](std::size_t n) {
                    std::string out = "[";
                    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\n\"s" : "\n\"s") + std::to_string(i) + '"';
                    return out + "\n]";
                  },
                  [](GrowthContext&, const std::string& in) {
                    auto doc = cme::JsonDocument::parse(in, cme::JsonSource::kDocument);
                    if (!doc) return GrowthOutcome::kRefused;
                    std::size_t refused = 0;
                    // The elements are strings, so reading them as unsigned numbers is expected to
                    // fail; each failure adds one. The document must stay alive through the loop
                    // because the elements refer to it.
                    for (cme::JsonRef e : doc->root().elements()) refused += !cme::read_u64(e).has_value();
                    // Accepted means that every element was refused and that there was at least
                    // one, so an empty list does not pass.
                    return outcome(refused == doc->root().size() && refused > 0);
                  }});
  // Linear: 16.1-fold instructions at 16n (cachegrind). Its heap at n (about
  // 15 MiB) still fits the last-level cache and the 16n one does not; n cannot
  // be raised past it, as 16n must stay under the reader's 64 MiB input cap.
  rows.push_back({"quote snapshot, many rows", "decode_quote_snapshot", "src/backend/market_data/quote_snapshot.cpp",
                  20000, quote_rows, [](GrowthContext&, const std::string& in) {
                    return outcome(market::decode_quote_snapshot(in).has_value());
                  }});
  rows.push_back({"gzip cache file", "read_gz_file", "src/backend/market_data/market_data_cache.cpp", 20000,
                  quote_rows, [](GrowthContext& context, const std::string& in) {
                    const auto path = context.data() / "runtime" / "market_data_cache" / "growth.json.gz";
                    // The empty file has to come first: write_gz_file then replaces it at the same
                    // path, while the opposite order would leave the reader an empty file.
                    context.put(path, "");
                    write_gz_file(path, in);
                    // Only the presence of a result is checked; the text read back is not compared
                    // with the input.
                    return outcome(market::read_gz_file(path).has_value());
                  }});
  rows.push_back({"gzip cache file read as one value", "read_gz_json_file",
                  "src/backend/market_data/market_data_cache.cpp", 20000, quote_rows,
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.data() / "runtime" / "market_data_cache" / "growth.json.gz";
                    context.put(path, "");
                    // The path is the one the row above uses. Each run rewrites the file before
                    // reading, so neither row depends on what the other left there.
                    write_gz_file(path, in);
                    return outcome(market::read_gz_json_file(path).has_value());
                  }});
  rows.push_back({"block rotation file, many days", "read_rotation_file", "src/backend/sectors/block_rotation.cpp",
                  5000,
                  [](std::size_t n) {
                    // Each entry is a day of its own with a single row. Block ids repeat every 50
                    // days, so day 120 belongs to b20.
                    return json_list(n, [](std::size_t i) {
                      return "{\"quote_ts\":\"d" + std::to_string(i) + "\",\"rows\":[{\"block_id\":\"b" +
                             std::to_string(i % 50) + "\",\"change_pct\":1.5}]}";
                    });
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.root() / "rotation.json", in);
                    auto read = sectors::read_rotation_file(path);
                    // An empty list counts as refused, so a reader that dropped every entry would
                    // not pass. The presence check must come first, as it guards the dereference.
                    return outcome(read.has_value() && !read->empty());
                  }, "read_rotation_entries"});
  // The file reader keeps the last store it read by its bytes: the row reads
  // the text itself, as every read of a changed file does.
  rows.push_back({"workspace session store, many tabs", "parse_workspace_store",
                  "src/backend/workspace/workspace_records.cpp", 5000, workspace_store,
                  [](GrowthContext&, const std::string& in) {
                    // The input is const, so the parser gets a string of its own; the copy adds a
                    // cost in proportion to the text.
                    return outcome(workspace::parse_workspace_store(std::string(in)).has_value());
                  }});
  rows.push_back({"watch pool store, many pools", "load_watch_pool_store", "src/backend/market/watch_pool_store.cpp",
                  2000,
                  [](std::size_t n) {
                    // Pool i holds the symbols of i and i + 1, so neighbouring pools overlap: p0
                    // has 0 and 1, p1 has 1 and 2. In all there are 2n entries.
                    return "{\"items\":" + json_list(n, [](std::size_t i) {
                             return "{\"id\":\"p" + std::to_string(i) + "\",\"name\":\"P" + std::to_string(i) +
                                    "\",\"entries\":[{\"symbol\":\"" + stock_symbol(i) + "\"},{\"symbol\":\"" +
                                    stock_symbol(i + 1) + "\"}]}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    // The loader is given only the data folder and finds the file itself, so the
                    // text must go to the path that watch_pool_store_path names.
                    context.put(market::watch_pool_store_path(context.data()), in);
                    const json store = market::load_watch_pool_store(context.data(), context.root() / "resources",
                                                                     std::chrono::system_clock::now());
                    // An object shows that the loader returned a store, not that it kept all n
                    // pools.
                    return outcome(store.is_object());
                  }});
  rows.push_back({"custom indicator store, many records", "load_custom_indicator_store",
                  "src/backend/indicators/custom_indicator_store.cpp", 5000,
                  [](std::size_t n) {
                    return "{\"version\":1,\"updated_at\":5,\"indicators\":" + json_list(n, [](std::size_t i) {
                             // The names repeat on purpose of the formula: indexes 3 and 4 both
                             // give 1, and 5 and 6 both give 2, so about half of the records share
                             // a name with an earlier one. The update time rises with the index,
                             // so the later of two equal names is the newer.
                             return "{\"name\":\"ind " + std::to_string(i % (1 + i / 2)) +
                                    "\",\"source\":\"//@version=5\\nindicator('x')\\nplot(close)\",\"metainfo\":{\"id\":\"m" +
                                    std::to_string(i) + "\"},\"updated_at\":" + std::to_string(1 + i) + "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    json top;
                    // The loader takes a parsed value, so the text is parsed first and a failure
                    // ends the run before the loader is called.
                    if (!parse_json_text(in, top).ok) return GrowthOutcome::kRefused;
                    const auto path = context.root() / "custom_indicators.json";
                    (void)indicators::load_custom_indicator_store(path, top);
                    // The loaded store is discarded: accepted means only that the text parsed and
                    // the loader returned.
                    return GrowthOutcome::kAccepted;
                  }});
  rows.push_back({"backtest journal index, many records", "read_index_array", "src/backend/backtest/journal_store.cpp",
                  20000,
                  [](std::size_t n) {
                    return json_list(n, [](std::size_t i) {
                      return "{\"id\":\"bt_" + std::to_string(i) + "\",\"symbol\":\"" + stock_symbol(i) +
                             "\",\"created_at\":" + std::to_string(i) + "}";
                    });
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto dir = backtest::backtest_dir(context.state());
                    // The reader receives the folder and not the file, so the name index.json must
                    // match the one it opens.
                    context.put(dir / "index.json", in);
                    return outcome(backtest::read_index_array(dir).has_value());
                  }, "read_json_file_optional"});
  rows.push_back({"TDX refresh state, long members", "parse_refresh_state",
                  "src/backend/tdx_universe/tdx_refresh_state.cpp", 200000,
                  [](std::size_t n) {
                    // The record keeps three members while one string grows with n. The value is
                    // joined without quotes, so long_json_string must supply them itself.
                    return "{\"catalog_day\":\"20250115\",\"updated_at\":" + long_json_string(n) + ",\"source\":\"s\"}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(tdx::parse_refresh_state(in).has_value());
                  }});
  rows.push_back({"service endpoints file, many members", "parse_endpoints_text", "src/backend/core/config.cpp", 8000,
                  [](std::size_t n) {
                    // The n items sit in a member beside the one address, so the size of the file
                    // grows while the endpoint setting stays the same.
                    return "{\"data_api\":\"https://f.example/\",\"extra\":" + mixed_json(n) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(parse_endpoints_text(in).values.has_value());
                  }});
  rows.push_back({"iwencai settings text, many lines", "parse_iwencai_config", "src/backend/market/iwencai_config.cpp",
                  20000,
                  [](std::size_t n) {
                    std::string text;
                    for (std::size_t i = 0; i < n; ++i) text += "# note " + std::to_string(i) + " of the settings\n";
                    // The key stands on the last line, after n note lines, so a parser that
                    // stopped early would find no key and the run would count as refused.
                    return text + "IWENCAI_API_KEY=jk\n";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(!market::parse_iwencai_config(in).api_key.empty());
                  }});
  rows.push_back({"dotenv text, many lines", "parse_dotenv_lines", "src/backend/market/iwencai_config.cpp", 20000,
                  [](std::size_t n) {
                    std::string text;
                    // These names match neither of the two wanted ones, so the parser has to pass
                    // all n lines before it reaches the wanted one at the end.
                    for (std::size_t i = 0; i < n; ++i) text += "OTHER_" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"\n";
                    return text + "api_key='jk'\n";
                  },
                  [](GrowthContext&, const std::string& in) {
                    // The input uses the second of these names, api_key, with single quotes around
                    // its value; the lines before it use double quotes.
                    static constexpr std::string_view kNames[] = {"IWENCAI_API_KEY", "api_key"};
                    return outcome(!market::parse_dotenv_lines(in, kNames).empty());
                  }});
  // Linear: 15-16-fold instructions at 16n (cachegrind), the generic
  // unique-members parse nearly all of it.
  rows.push_back({"stored local ports, padded", "parse_local_ports", "src/desktop/startup.cpp", 8000,
                  [](std::size_t n) {
                    // The padding comes before both ports, so a reader going from front to back
                    // passes all of it before it meets the members it needs.
                    return "{\"extra\":" + mixed_json(n) + ",\"inproc\":8123,\"python_fallback\":8124}";
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(parse_local_ports(in).has_value()); }});
}

}  // namespace orv::test
