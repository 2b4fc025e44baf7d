// One notion of "the same intraday timeline": two payloads are equal when
// their canonical forms (the day's 17 summary keys and the 11 keys of each
// point, number kinds kept) serialise to the same compact bytes. Also the
// 64-bit FNV-1a hash printed in reports and the walker that names the first
// difference of two JSON documents. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::indicators {

// The canonical keys of a payload (an empty object for a non-object).
nlohmann::json canonical_intraday_payload(const nlohmann::json& payload);
// The canonical keys of one point, or none for a non-object.
std::optional<nlohmann::json> canonical_intraday_point(const nlohmann::json& point);

// Compact text, members in byte order; empty when the value cannot be written.
std::string stable_json_bytes(const nlohmann::json& value);
// 16 lower-case hex digits of the 64-bit FNV-1a hash of `bytes`.
std::string stable_hash(std::string_view bytes);

// The first difference below `path`: "<path>:len <l>!=<r>", "<path>:key <k>"
// or "<path>:value <l>!=<r>"; none when the two agree.
std::optional<std::string> first_json_diff(const nlohmann::json& left, const nlohmann::json& right,
                                           const std::string& path);

}  // namespace orv::indicators
