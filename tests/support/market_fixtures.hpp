// Synthetic market data for tests: universe rows and the files the catalog
// reads (gzip JSON in the market data cache, plain JSON under backend/data/).
// No real market data: every row is made up by the generator below.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::test {

// Writes `bytes` gzip-compressed to `path`, creating the parent folders.
void write_gz_file(const std::filesystem::path& path, std::string_view bytes);
// Writes `bytes` as they are to `path`, creating the parent folders.
void write_plain_file(const std::filesystem::path& path, std::string_view bytes);

// Universe rows: `per_exchange` stocks on each of SH (600000+), SZ (000001+)
// and BJ (920000+), named "<tag> <code>", then `funds` funds (510000+ and
// 159000+ alternately) and `indices` SZ index rows (SZ.399000+).
nlohmann::json synthetic_universe_rows(int per_exchange, int funds, int indices, std::string_view tag);

// The universe file of a data folder: <dir>/runtime/market_data_cache/<name>.
std::filesystem::path market_cache_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace orv::test
