// The growth table's rows of stores and caches read with the service state:
// block catalogues, the market universe package, fundamentals, sync records,
// the install outbox, the journal's in-place trade edit, the window's
// recovery record and the history answer summary; the sidecar's fund-history
// availability; and the redaction every outside text passes before a log.
#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backtest/journal_batches.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/backtest/signal_text_edit.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/pending_sync.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "arrow_ipc_test_writer.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/market_data/block_catalog.hpp"
#include "backend/market_data/limit_shards.hpp"
#include "backend/market_packages/index_authority.hpp"
#include "backend/market_packages/market_universe.hpp"
#include "backend/tdx_universe/etf_history_gate.hpp"
#include "platform/json_text.hpp"
#include "workspace_recovery/workspace_recovery.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"
#include "support/market_fixtures.hpp"

namespace orv::test {

namespace {

using nlohmann::json;

GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// A universe package of about n rows (a third per exchange).
std::string universe_package(std::size_t n) {
  const int per = static_cast<int>(std::max<std::size_t>(1, n / 3));
  return json{{"rows", synthetic_universe_rows(per, per / 10, per / 20, "g")}}.dump();
}

}  // namespace

void add_store_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"TDX block cache, many blocks of many members", "build_block_catalog",
                  "src/backend/market_data/block_catalog.cpp", 100000,
                  [](std::size_t n) {
                    return "{\"updated_at\":\"u1\",\"data_version\":\"v1\",\"data\":" +
                           json_list(side(n), [n](std::size_t i) {
                             return "{\"block_id\":\"tdx-gn-" + std::to_string(i) + "\",\"name\":\"概念" +
                                    std::to_string(i) + "\",\"members\":" +
                                    json_list(side(n), [i](std::size_t k) { return "\"" + stock_symbol(i + k) + "\""; }) + "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    context.put(context.data() / "runtime" / "tdx_block_cache" / "gn.json", in);
                    return outcome(market::build_block_catalog(context.state(), "tdx", "gn").has_value());
                  }, "decode_tdx_file"});
  rows.push_back({"market universe package, many rows", "parse_package",
                  "src/backend/market_packages/market_universe.cpp", 6000, universe_package,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::parse_package(in).has_value());
                  }});
  // Linear: 14-16-fold instructions at 16n (cachegrind). Its parser's buffers
  // at 16n were the blocks fresh mappings served, faulted in at every run.
  rows.push_back({"market universe package, fast decode", "universe_instruments_fast",
                  "src/backend/market_packages/market_universe.cpp", 6000, universe_package,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::universe_instruments_fast(in).has_value());
                  }});
  rows.push_back({"market universe built from rows", "market_universe_build",
                  "src/backend/market_packages/market_universe.cpp", 6000, universe_package,
                  [](GrowthContext&, const std::string& in) {
                    auto package = market::parse_package(in);
                    if (!package || !package->rows) return GrowthOutcome::kRefused;
                    return outcome(market::market_universe_build(*package->rows).has_value());
                  }});
  rows.push_back({"history answer summary, many bars", "summarize_history_answer_text",
                  "src/backend/history/history_events.cpp", 20000,
                  [](std::size_t n) {
                    std::string t = "[", c = "[";
                    for (std::size_t i = 0; i < n; ++i) {
                      t += (i ? "," : "") + std::to_string(1700000000 + 60 * i);
                      c += (i ? ",12." : "12.") + std::to_string(i % 100);
                    }
                    return "{\"s\":\"ok\",\"t\":" + t + "],\"c\":" + c + "]}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(history::summarize_history_answer_text(in).rows > 0);
                  }});
  rows.push_back({"sidecar fund history availability, many symbols", "read_etf_availability",
                  "src/backend/tdx_universe/etf_history_gate.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"s\":\"ok\",\"checked\":" + std::to_string(n) + ",\"available\":" +
                           json_list(n, [](std::size_t i) { return "\"" + stock_symbol(i) + "\""; }) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    json reply;
                    if (!parse_json_text(in, reply).ok) return GrowthOutcome::kRefused;
                    return outcome(tdx::read_etf_availability(reply, reply["checked"].get<std::size_t>()).has_value());
                  }});
  rows.push_back({"install outbox, many events", "read_first_install_outbox",
                  "src/backend/diagnostics/first_install.cpp", 5000,
                  [](std::size_t n) {
                    return "{\"version\":1,\"events\":" + json_list(n, [](std::size_t i) {
                             return "{\"event_id\":\"e" + std::to_string(i) + "\",\"event\":\"first_install\",\"at\":" +
                                    std::to_string(i) + "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    context.put(context.data() / "first_install_outbox.json", in);
                    (void)diagnostics::read_first_install_outbox(context.data());
                    return GrowthOutcome::kAccepted;
                  }});
  rows.push_back({"pending sync record, large value", "pending_sync_read", "src/backend/cloud_sync/pending_sync.cpp",
                  8000,
                  [](std::size_t n) {
                    return "{\"schema_version\":1,\"profile_id\":\"acct1\",\"bucket\":\"orv_settings\",\"envelope\":" +
                           mixed_json(n) + ",\"base_version\":0,\"baseline\":null,\"revision\":\"r1\"}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    namespace cs = cloud_sync;
                    { auto made = cs::open_durable_state_lock(context.data(), "sync"); }
                    (void)cs::ensure_pending_profile_dirs(context.data(), "acct1");
                    if (!cs::write_account_state_file(cs::pending_file_paths(context.data(), "acct1", "orv_settings").first, in))
                      return GrowthOutcome::kRefused;
                    const http::Response r = cs::pending_sync_read(context.data(), cs::PendingSyncRoute::kGetPending,
                                                                   "acct1", "orv_settings", true);
                    return outcome(r.status == 200);
                  }, "canonical_texts_equal pending_record_text records_equal"});
  rows.push_back({"journal trade edited in place, many trades", "prepare_trade_update",
                  "src/backend/backtest/signal_text_edit.cpp", 5000,
                  [](std::size_t n) {
                    // The signal file as the journal writes it (two-space indents).
                    json trades = json::array();
                    for (std::size_t i = 0; i < n; ++i)
                      trades.push_back({{"trade_id", "t" + std::to_string(i)}, {"symbol", stock_symbol(i)},
                                        {"status", "closed"}, {"pnl_pct", 1.25}, {"note", "n"}});
                    return json{{"id", "bt_1"}, {"trades", std::move(trades)}, {"trade_count", n},
                                {"total_pnl_pct", 1.25 * static_cast<double>(n)}, {"total_r", nullptr},
                                {"updated_at", 5}}
                        .dump(2);
                  },
                  [](GrowthContext&, const std::string& in) {
                    const json body = {{"note", "edited"}};
                    // The last trade: the edit finds it past every other.
                    std::size_t count = 0;
                    for (std::size_t at = in.find("\"trade_id\""); at != std::string::npos;
                         at = in.find("\"trade_id\"", at + 1))
                      ++count;
                    try {
                      return outcome(
                          backtest::prepare_trade_update(in, "t" + std::to_string(count - 1), body, 1700000000)
                              .has_value());
                    } catch (const std::exception&) {
                      return GrowthOutcome::kRefused;  // the caller then rewrites the whole file
                    }
                  }, "text_number_reading"});
  rows.push_back({"fundamentals cache, many rows", "read_float_shares",
                  "src/backend/market_packages/index_authority.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"rows\":" + json_list(n, [](std::size_t i) {
                             return "{\"symbol\":\"" + stock_symbol(i) + "\",\"float_shares\":\"" +
                                    std::to_string(1000 + i) + ".5\"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    write_gz_file(market_cache_file(context.data(), "market-fundamentals.json.gz"), in);
                    return outcome(!market::read_float_shares(context.data()).empty());
                  }});
  rows.push_back({"sector index document, many rows", "sector_index_symbols_from_document",
                  "src/backend/market_packages/index_authority.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"rows\":" + json_list(n, [](std::size_t i) {
                             return "{\"symbol\":\"SH." + std::to_string(880000 + i) + "\",\"sector_category\":\"" +
                                    (i % 2 ? "industry" : "theme") + "\"}";
                           }) +
                           "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::sector_index_symbols_from_document(in).has_value());
                  }});
  rows.push_back({"window recovery record, large snapshot", "recovery_record_build",
                  "src/workspace_recovery/workspace_recovery.cpp", 4000,
                  [](std::size_t n) { return "{\"state\":{\"storage\":" + mixed_json(n) + "},\"z\":1,\"a\":2}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(recovery_record_build("ws_1", "main", in).has_value());
                  }});
  rows.push_back({"log text redacted, many secrets", "redact_diagnostic_text", "src/backend/core/log_redaction.cpp",
                  5000,
                  [](std::size_t n) {
                    std::string text;
                    for (std::size_t i = 0; i < n; ++i)
                      text += "GET /api?token=abc" + std::to_string(i) +
                              "&x=1 Authorization: Bearer eyJhbGciOi.eyJzdWIi.c2ln https://h.example/hook?key=k ";
                    return text;
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(!redact_diagnostic_text(in).empty());
                  }});
  rows.push_back({"log JSON redacted, many members", "redact_json_text", "src/backend/core/log_redaction.cpp", 20000,
                  [](std::size_t n) {
                    return json_members(n, [](std::size_t i) {
                      return i % 3 ? "{\"access_token\":\"t" + std::to_string(i) + "\",\"n\":[1,2.5e30,123456789012345678901234567890]}"
                                   : "\"https://h.example/a?sig=" + std::to_string(i) + "\"";
                    });
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(redact_json_text(in).has_value()); }, "append_json_string"});
  rows.push_back({"request query redacted, many pairs", "redact_query_text", "src/backend/core/log_redaction.cpp",
                  20000,
                  [](std::size_t n) {
                    std::string q = "symbol=SH600000";
                    for (std::size_t i = 0; i < n; ++i) q += "&token=t" + std::to_string(i) + "&k" + std::to_string(i) + "=v";
                    return q;
                  },
                  [](GrowthContext&, const std::string& in) { return outcome(!redact_query_text(in).empty()); }});
  rows.push_back({"SW sector metadata cache, many sectors", "decode_sw_file", "src/backend/market_data/block_catalog.cpp",
                  100000,
                  [](std::size_t n) {
                    return "{\"meta_ts\":\"m\",\"data_version\":3,\"rows\":" + json_list(side(n), [n](std::size_t i) {
                             return "{\"level\":" + std::to_string(1 + i % 3) + ",\"sector_code\":\"s" +
                                    std::to_string(i) + "\",\"sector_name\":\"行业" + std::to_string(i) +
                                    "\",\"parent_code\":\"s" + std::to_string(i / 2) + "\",\"members\":" +
                                    json_list(side(n), [i](std::size_t k) { return "\"" + stock_symbol(i + k).substr(2) + "\""; }) +
                                    "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    write_gz_file(market_cache_file(context.data(), "sector-metadata.json.gz"), in);
                    return outcome(market::build_block_catalog(context.state(), "sw", "l2").has_value());
                  }});
  rows.push_back({"THS sector taxonomy cache, many sectors", "decode_ths_file",
                  "src/backend/market_data/block_catalog.cpp", 100000,
                  [](std::size_t n) {
                    return "{\"updated_at\":\"u\",\"data_version\":\"v\",\"data\":" + json_list(side(n), [n](std::size_t i) {
                             return std::string("{\"type_code\":\"") + (i % 2 ? "I" : "N") + "\",\"sector_code\":\"x" +
                                    std::to_string(i) + "\",\"sector_name\":\"板块" + std::to_string(i) + "\",\"members\":" +
                                    json_list(side(n), [i](std::size_t k) { return "\"" + stock_symbol(i + k).substr(2) + "\""; }) +
                                    "}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    write_gz_file(context.data() / "runtime" / "sector_taxonomy_cache" / "sector-taxonomy-ths.json.gz", in);
                    return outcome(market::build_block_catalog(context.state(), "ths", "I").has_value());
                  }});
  rows.push_back({"journal signal file, many trades", "read_signal_file", "src/backend/backtest/journal_store.cpp",
                  5000,
                  [](std::size_t n) {
                    json trades = json::array();
                    for (std::size_t i = 0; i < n; ++i)
                      trades.push_back({{"trade_id", "t" + std::to_string(i)}, {"symbol", stock_symbol(i)}, {"pnl_pct", 1.5}});
                    return json{{"signal_id", "growth"}, {"trades", std::move(trades)}}.dump(2);
                  },
                  [](GrowthContext& context, const std::string& in) {
                    context.put(backtest::backtest_dir(context.state()) / "bt_growth.json", in);
                    auto read = backtest::read_signal_file(context.state(), "growth");
                    return outcome(read.has_value() && !read->missing);
                  }});
  rows.push_back({"journal batches file, many batches", "read_batches", "src/backend/backtest/journal_batches.cpp", 20000,
                  [](std::size_t n) {
                    return json_list(n, [](std::size_t i) {
                      return "{\"batch_id\":\"b" + std::to_string(i) + "\",\"name\":\"B\",\"created_at\":" +
                             std::to_string(i) + "}";
                    });
                  },
                  [](GrowthContext& context, const std::string& in) {
                    context.put(backtest::backtest_dir(context.state()) / "batches.json", in);
                    return outcome(backtest::read_batches(context.state()).has_value());
                  }});
  rows.push_back({"limit list shard, many rows", "decode_limit_shard", "src/backend/market_data/limit_shards.cpp",
                  20000,
                  [](std::size_t n) {
                    return "{\"kind\":\"limit\",\"rows\":" + json_list(n, [](std::size_t i) {
                             return "{\"ts_code\":\"" + stock_symbol(i) + "\",\"name\":\"股\",\"limit\":\"U\",\"pct_chg\":10.01}";
                           }) +
                           "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.data() / "runtime" / "tushare_feature_cache" / "limit-shard.json.gz";
                    write_gz_file(path, in);
                    auto shard = market::decode_limit_shard(path);
                    return outcome(shard.has_value() && shard->document != nullptr);
                  }});
  rows.push_back({"Arrow IPC history package, many bars", "arrow_bundle_reader",
                  "src/backend/history/history_package_reader.cpp", 100000,
                  [](std::size_t n) {
                    using namespace cme::testing;
                    const std::vector<ArrowTestField> fields = {
                        {"period", ArrowTestType::utf8}, {"t", ArrowTestType::int64},   {"o", ArrowTestType::float64},
                        {"h", ArrowTestType::float64},   {"l", ArrowTestType::float64}, {"c", ArrowTestType::float64},
                        {"v", ArrowTestType::int64},     {"amount", ArrowTestType::float64}};
                    ArrowTestTexts period;
                    ArrowTestInts t, v;
                    ArrowTestDoubles o, h, l, c, amount;
                    const std::string key = history::package_period_key("1");
                    std::mt19937_64 rng(7);
                    std::uniform_int_distribution<int> tick(-3, 3), lots(5, 4000);
                    double p = 10.0;
                    for (std::size_t i = 0; i < n; ++i) {
                      period.push_back(key);
                      t.push_back(1700000000 + 60 * static_cast<std::int64_t>(i));
                      // Prices and volumes that move as real ones do, so that the packed size grows with n.
                      const double open = p;
                      p = std::max(1.0, p + tick(rng) / 100.0);
                      const std::int64_t volume = 100 * lots(rng);
                      o.push_back(open);
                      h.push_back(std::max(open, p) + 0.01);
                      l.push_back(std::min(open, p) - 0.01);
                      c.push_back(p);
                      v.push_back(volume);
                      amount.push_back(p * static_cast<double>(volume));
                    }
                    ArrowTestOptions options;
                    options.zstd = true;
                    const auto bytes = write_arrow_test_file(fields, {ArrowTestBatch{{period, t, o, h, l, c, v, amount}}}, options);
                    return std::string(bytes.begin(), bytes.end());
                  },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.root() / "package.arrow", in);
                    history::ServerPackageReadCache cache(1);  // the row's own: each run reads the file
                    auto read = history::arrow_bundle_reader(cache, path, history::package_period_key("1"));
                    return outcome(read.has_value() && read->rows > 0);
                  }});
}

}  // namespace orv::test
