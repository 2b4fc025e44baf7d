#include "support/jsonl_file.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace orv::test {

std::vector<nlohmann::json> jsonl_until(const std::filesystem::path& path, std::string_view key,
                                        std::string_view marker) {
  std::vector<nlohmann::json> records;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    records.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value(std::string(key), std::string()) == marker) return records;
      records.push_back(std::move(record));
    }
    if (std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orv::test
