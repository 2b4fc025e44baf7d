// The text form of history payloads: compact JSON with members in byte order
// of their names (the order the JSON objects already keep), numbers in the
// shortest form that reads back to the same double, whole numbers below 1e16
// with a trailing ".0". Written straight from bars, or from a payload value,
// without the generic serialiser's per-character output; both give the same
// text for the same payload.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/history/history_payload.hpp"

namespace orv::history {

// Appends `value` as a JSON number (finite values only; the caller writes null).
void append_json_double(std::string& out, double value);

// Writes `value` rounded to four decimals (halves away from zero) as the
// payload writes prices: null when missing or not finite. At most 26 bytes.
char* put_json_price(char* p, const std::optional<double>& value);
// The same for a whole array: "[" the values, comma-separated, "]"; at most
// 27 bytes per value plus 2.
char* put_json_price_array(char* p, std::span<const std::optional<double>> values);

// Appends the compact text of any JSON value; strings are escaped, invalid
// UTF-8 replaced.
void append_json_text(std::string& out, const nlohmann::json& value);
std::string json_text(const nlohmann::json& value);

// The text of udf_history_payload_writer(bars, next_time), written directly;
// `with_turnover` false leaves the "turnover" member out.
std::string udf_history_payload_text(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                     bool with_turnover = true);

// A payload's text and where each array member's value lies in it.
struct UdfPayloadText {
  std::string text;
  // (offset, length) of the values of t o h l c v a turnover; empty without bars.
  std::array<std::pair<size_t, size_t>, 8> spans{};
  // The value text of array member `name` ("t" ... "turnover"); empty when none.
  std::string_view member(std::string_view name) const;
};

// How the writer takes the bars' values: `given` rounds them as the payload
// writes them; `read_back` takes bars whose values a payload read back
// (rounded_bars of some bars) and writes each as it stands, which is the text
// of the payload those bars were read back from.
enum class PayloadValues { given, read_back };

// udf_history_payload_text (bars, next_time) with the member spans.
UdfPayloadText udf_history_payload_text_members(const std::vector<HistoryBar>& bars,
                                                std::optional<int64_t> next_time,
                                                PayloadValues values = PayloadValues::given);

}  // namespace orv::history
