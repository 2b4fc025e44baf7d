// Small readers of the market data cache under <root>/runtime/market_data_cache/:
// finding a cache file, reading a gzip JSON file, and the scalar-to-text and
// six-digit-code helpers that the fundamentals and quote readers share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace orv::market {

// The path of an existing cache file, or nothing. For "market-fundamentals.json.gz"
// an existing file named by ORV_MARKET_FUNDAMENTALS_PATH wins; otherwise
// <root>/runtime/market_data_cache/<file_name> when it exists.
std::optional<std::filesystem::path> market_data_cache_path(const std::filesystem::path& root,
                                                            std::string_view file_name);

// The whole gunzipped content of `path`, read 32 KiB at a time. Messages:
// "open {path} failed: {error}", "decode {path} failed: {error}".
Result<std::string> read_gz_file(const std::filesystem::path& path);

// read_gz_file, then one JSON value ("parse {path} failed: {error}").
Result<nlohmann::json> read_gz_json_file(const std::filesystem::path& path);

// A string as its text, a number in display form, a boolean as "true"/"false",
// anything else (or nothing) the empty text; NULs removed, white space trimmed.
std::string json_scalar_text(const nlohmann::json* value);

// The decimal digits of `text` in order: all of them when six or fewer, else the last six.
std::string six_digit_code(std::string_view text);

}  // namespace orv::market
