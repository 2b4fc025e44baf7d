#include "support/market_fixtures.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace orv::test {

void write_gz_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  gzFile f = gzopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("gzopen " + path.string());
  if (!bytes.empty() && gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())) == 0) {
    gzclose(f);
    throw std::runtime_error("gzwrite " + path.string());
  }
  gzclose(f);
}

void write_plain_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write " + path.string());
}

nlohmann::json synthetic_universe_rows(int per_exchange, int funds, int indices, std::string_view tag) {
  auto code = [](int base, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06d", base + i);
    return std::string(buf);
  };
  nlohmann::json rows = nlohmann::json::array();
  struct Market {
    const char* exchange;
    int base;
  } markets[] = {{"SH", 600000}, {"SZ", 1}, {"BJ", 920000}};
  for (const auto& m : markets)
    for (int i = 0; i < per_exchange; ++i) {
      std::string c = code(m.base, i);
      rows.push_back({{"symbol", c}, {"name", std::string(tag) + " " + c}, {"exchange", m.exchange},
                      {"security_type", "stock"}, {"list_date", "20000101"}});
    }
  for (int i = 0; i < funds; ++i) {
    std::string c = i % 2 == 0 ? code(510000, i / 2) : code(159000, i / 2);
    rows.push_back({{"symbol", c}, {"name", std::string(tag) + " fund " + c}, {"type", "etf"}});
  }
  for (int i = 0; i < indices; ++i) {
    std::string c = "SZ." + code(399000, i);
    rows.push_back({{"symbol", c}, {"name", std::string(tag) + " index " + c}, {"security_type", "index"}});
  }
  return rows;
}

std::filesystem::path market_cache_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / "runtime" / "market_data_cache" / name;
}

}  // namespace orv::test
