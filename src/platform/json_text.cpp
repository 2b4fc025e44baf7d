/*
 * Reads JSON text into a value tree, either plainly or while reporting each parse event to a
 * callback. The watched path feeds the generic parser's events through a small adapter that calls
 * the watch and then passes the event to the library's own tree builder. The duplicate check is
 * such a watch: it collects top-level names while the tree is built, so one pass serves both. Both
 * checked readers test byte-order mark and nesting before parsing and a trailing NUL after it, and
 * the first failure supplies the error text.
 */
#include "platform/json_text.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/json_document.hpp"

namespace orv {

namespace {

// The generic parser's tree builder, with each event told to a watch first.
class WatchedBuilder {
 public:
  using json = nlohmann::json;
  // `true` makes the tree builder throw on errors, which is why the result of `sax_parse` can go
  // unchecked. The watch is held by reference and must outlive the builder.
  WatchedBuilder(json& out, const JsonWatch& watch) : dom_(out, true), watch_(watch) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(std::size_t n) {
    watch_(JsonWatchEvent::kObjectStart, depth_++, {});
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    watch_(JsonWatchEvent::kKey, depth_, k);
    return dom_.key(k);
  }
  bool end_object() {
    watch_(JsonWatchEvent::kObjectEnd, --depth_, {});
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    watch_(JsonWatchEvent::kArrayStart, depth_++, {});
    return dom_.start_array(n);
  }
  bool end_array() {
    watch_(JsonWatchEvent::kArrayEnd, --depth_, {});
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);  // throws
  }

 private:
  // Returns true so that the callers' `&&` goes on to the tree builder.
  bool value() {
    watch_(JsonWatchEvent::kValue, depth_, {});
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const JsonWatch& watch_;
  // Raised after a start is reported and lowered before an end is, so both carry the same number:
  // `{"a":[1]}` gives object start 0, key 1, array start 1, value 2, array end 1, object end 0.
  std::size_t depth_ = 0;
};

}  // namespace

void parse_json_watched(std::string_view text, nlohmann::json& out, const JsonWatch& watch) {
  // Built aside, so a throw leaves `out` as it was.
  nlohmann::json value;
  WatchedBuilder builder(value, watch);
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  out = std::move(value);
}

JsonParse parse_json_unique_members(std::string_view text, nlohmann::json& out,
                                    std::span<const std::string_view> counted) {
  using nlohmann::json;
  JsonParse result;
  std::set<std::string> seen;
  if (result.error = json_byte_order_mark_error(text); !result.error.empty()) return result;
  // Deeper values are refused: writing or comparing them recurses once per level.
  if (result.error = json_nesting_error(text); !result.error.empty()) return result;
  std::optional<std::string> duplicate;
  const JsonWatch watch = [&](JsonWatchEvent event, std::size_t depth, std::string_view key) {
    if (event == JsonWatchEvent::kKey && depth == 1 && !duplicate) {
      const bool counts = counted.empty() || std::find(counted.begin(), counted.end(), key) != counted.end();
      if (counts && !seen.emplace(key).second) duplicate = std::string(key);
    }
  };
  try {
    parse_json_watched(text, out, watch);
  } catch (const json::exception& e) {  // a syntax error, or a number out of range
    result.error = e.what();
    return result;
  }
  // Reached only after a full parse, so a syntax error takes precedence over a repeat. `out`
  // already holds the new value here, even though the result is a failure.
  if (duplicate && out.is_object()) {
    result.error = "duplicate field `" + *duplicate + "`";
    return result;
  }
  if (result.error = json_trailing_nul_error(text); !result.error.empty()) return result;
  result.ok = true;
  return result;
}

JsonParse parse_json_text(std::string_view text, nlohmann::json& out) {
  JsonParse result;
  if (result.error = json_byte_order_mark_error(text); !result.error.empty()) return result;
  if (result.error = json_nesting_error(text); !result.error.empty()) return result;
  try {
    out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    result.error = e.what();
    return result;
  }
  if (result.error = json_trailing_nul_error(text); !result.error.empty()) return result;
  result.ok = true;
  return result;
}

}  // namespace orv
