// The growth table's rows of the service's own readers of files and bodies
// that came from outside: the log folder's records for the export, the state
// files and the runtime snapshot of the data folder, the indicator shadow
// comparison body and the sidecar's panorama limit reply.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/state_file_writer.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "backend/diagnostics/log_export.hpp"
#include "backend/diagnostics/runtime_snapshot.hpp"
#include "backend/indicators/indicator_shadow.hpp"
#include "backend/market/iwencai_query.hpp"
#include "backend/market/symbol_cache_events.hpp"
#include "backend/sectors/market_panorama.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/json_document.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"

namespace orv::test {

namespace {

GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// `n` log lines, JSON records with times, a few not JSON.
std::string log_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 50 == 49) {
      out += "not a record " + std::to_string(i) + "\n";
      continue;
    }
    const std::string second = std::to_string(10 + i % 50);
    out += i % 2 ? "{\"eventEpochMs\":" + std::to_string(1764552600000 + i) + ",\"msg\":\"tick " + std::to_string(i) +
                       "\",\"extra\":{\"a\":[1,2,3]}}\n"
                 : "{\"ts\":\"2025-12-01T09:30:" + second + ".123+08:00\",\"level\":\"info\",\"msg\":\"m\"}\n";
  }
  return out;
}

// A shadow comparison of two turnover series of n points each.
std::string shadow_body(std::size_t n) {
  const std::string series =
      "{\"s\":\"ok\",\"t\":" + json_list(n, [](std::size_t i) { return std::to_string(1700000000 + 86400 * i); }) +
      ",\"v\":" + json_list(n, [](std::size_t i) { return std::to_string(i % 97) + ".25"; }) + "}";
  return "{\"kind\":\"turnover\",\"python_payload\":" + series + ",\"inproc_payload\":" + series + "}";
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

}  // namespace

void add_service_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"log folder records for the export, many lines", "log_coverage_record",
                  "src/backend/diagnostics/log_export.cpp", 20000, log_lines,
                  [](GrowthContext&, const std::string& in) {
                    const nlohmann::json record = diagnostics::log_coverage_record("backend.log", in, in.size(), in.size());
                    return outcome(record.is_object());
                  }});
  rows.push_back({"state file of the data folder, many members", "read_optional_json_file",
                  "src/backend/core/state_file_writer.cpp", 8000, mixed_json,
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "state.json", in);
                    nlohmann::json out;
                    const OptionalJsonRead read = read_optional_json_file(path, out);
                    return outcome(read.found && !read.error);
                  }});
  rows.push_back({"runtime snapshot file, many members", "read_json_file_or_null",
                  "src/backend/diagnostics/runtime_snapshot.cpp", 8000, mixed_json,
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "runtime.json", in);
                    return outcome(diagnostics::read_json_file_or_null(path).is_object());
                  }});
  rows.push_back({"indicator shadow comparison body, long series", "indicator_shadow_compare",
                  "src/backend/indicators/indicator_shadow.cpp", 5000, shadow_body,
                  [](GrowthContext&, const std::string& in) {
                    return outcome(indicators::indicator_shadow_compare(in).status == 200);
                  }});
  rows.push_back({"sidecar panorama limit reply, many sections", "panorama_live_limit_payload",
                  "src/backend/sectors/market_panorama.cpp", 8000,
                  [](std::size_t n) { return "{\"s\":\"ok\",\"error\":\"\",\"sections\":" + mixed_json(n) + "}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(sectors::panorama_live_limit_payload(in).has_value());
                  }});
  rows.push_back({"JSON body, discarded when unreadable", "parse_json_or_discarded", "src/platform/json_document.cpp",
                  8000, mixed_json, [](GrowthContext&, const std::string& in) {
                    return outcome(!parse_json_or_discarded(in).is_discarded());
                  }});
  // The user stores of the data folder, read for a write and strictly.
  rows.push_back({"user store file read for a write, many items", "read_store_file",
                  "src/backend/user_data/user_state_store.cpp", 8000,
                  [](std::size_t n) { return "{\"items\":" + json_list(n, [](std::size_t i) { return tab_state(i); }) + "}"; },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "user_store.json", in);
                    return outcome(user_data::read_store_file(path, "items").state ==
                                   user_data::StoreFileRead::State::Object);
                  }});
  rows.push_back({"user store file read strictly, many items", "read_store_object",
                  "src/backend/user_data/user_state_store.cpp", 8000,
                  [](std::size_t n) { return "{\"items\":" + json_list(n, [](std::size_t i) { return tab_state(i); }) + "}"; },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "user_store.json", in);
                    const auto read =
                        user_data::read_store_object(path, "items", [](const nlohmann::json& items) { return items.is_array(); });
                    return outcome(read.error.empty() && !read.missing);
                  }});
  rows.push_back({"user store file read leniently, many members", "read_json_file_lenient",
                  "src/backend/user_data/user_state_store.cpp", 8000, mixed_json,
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "user_store.json", in);
                    return outcome(user_data::read_json_file_lenient(path).has_value());
                  }});
  rows.push_back({"user store bucket file before a write replaces it, large state", "write_user_state_bucket_text",
                  "src/backend/user_data/user_state_store.cpp", 8000,
                  [](std::size_t n) { return "{\"state\":" + mixed_json(n) + "}"; },
                  [](GrowthContext& context, const std::string& in) {
                    const auto path = context.put(context.data() / "chart_layout.json", in);
                    const auto error = user_data::write_user_state_bucket_text(path, "{\"state\":{}}", "chart_layout",
                                                                               std::size_t{1} << 30, 1764552600000000000);
                    return outcome(!error.has_value());
                  }, "keep_unreadable_bucket_file"});
  rows.push_back({"install stage report body, long texts", "read_first_install_event",
                  "src/backend/diagnostics/first_install.cpp", 100000,
                  [](std::size_t n) {
                    return "{\"stage\":\"" + std::string(n, 's') + "\",\"stable_error_code\":\"" + std::string(n, 'e') +
                           "\",\"http_status\":503,\"retry_class\":\"transient\",\"attempt\":2}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(diagnostics::read_first_install_event(in).has_value());
                  }});
  rows.push_back({"install identity file, long id", "load_or_create_install_identity",
                  "src/backend/diagnostics/first_install.cpp", 100000,
                  [](std::size_t n) {
                    return "{\"schema_version\":1,\"first_install_id\":\"install_" + std::string(n, 'a') +
                           "\",\"started_at\":1764552600}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    context.put(context.data() / "first_install_identity.json", in);
                    const auto id = diagnostics::load_or_create_install_identity(context.data(), 1764552601);
                    return outcome(id.has_value() && id->started_at == 1764552600);
                  }});
  rows.push_back({"watchlist cache notice body, many symbols", "watchlist_cache_reply_text",
                  "src/backend/market/symbol_cache_events.cpp", 20000,
                  [](std::size_t n) {
                    return "{\"symbols\":" + json_list(n, [](std::size_t i) { return "\"" + stock_symbol(i) + "\""; }) + "}";
                  },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(market::watchlist_cache_reply_text(in).find("SH600000") != std::string::npos);
                  }, "symbol_cache_body"});
  rows.push_back({"symbol unload notice body, large symbol value", "symbol_unload_notice",
                  "src/backend/market/symbol_cache_events.cpp", 8000,
                  [](std::size_t n) { return "{\"previous_symbol\":" + mixed_json(n) + ",\"current_symbol\":\"SH600000\"}"; },
                  [](GrowthContext&, const std::string& in) {
                    return outcome(!market::symbol_unload_notice(in, "2025-12-01T01:30:00Z", "run").event_line.empty());
                  }});
  rows.push_back({"iwencai key body, long settings text", "iwencai_save_key", "src/backend/market/iwencai_query.cpp",
                  20000,
                  [](std::size_t n) {
                    std::string text;
                    for (std::size_t i = 0; i < n; ++i) text += "# note " + std::to_string(i) + " of the settings\n";
                    return "{\"api_key\":" + json_text(text + "IWENCAI_API_KEY=jk\n") + "}";
                  },
                  [](GrowthContext& context, const std::string& in) {
                    return outcome(market::iwencai_save_key(context.state(), in).status == 200);
                  }});
}

}  // namespace orv::test
