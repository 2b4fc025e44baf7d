/*
 * Reads a growing log by polling: each pass loads the whole file again and splits it at line
 * feeds, so no read position is kept between passes. The waiting functions repeat that pass,
 * sleeping briefly in between, until enough lines or the marker appear or the patience runs out.
 * Parsing happens afterwards, one line at a time.
 */
#include "support/jsonl_file.hpp"

#include "support/test_paths.hpp"

#include <chrono>
#include <thread>

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(5);

// The false turns exceptions off, so a bad line yields a discarded value instead of ending the
// test.
nlohmann::json parse_record(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

}  // namespace

std::vector<std::string> finished_lines(const std::filesystem::path& path) {
  const std::string text = read_file_or_empty(path);
  std::vector<std::string> out;
  // Text after the last line feed is left out: "a\nb" gives only "a", while an empty line gives an
  // empty string.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count) {
  const auto deadline = Clock::now() + kPatience;
  std::vector<std::string> lines = finished_lines(path);
  while (lines.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    lines = finished_lines(path);
  }
  return lines;
}

std::vector<nlohmann::json> wait_for_records(const std::filesystem::path& path, std::size_t count) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : wait_for_lines(path, count)) records.push_back(parse_record(line));
  return records;
}

std::vector<nlohmann::json> jsonl_until(const std::filesystem::path& path, std::string_view key,
                                        std::string_view marker) {
  const auto deadline = Clock::now() + kPatience;
  std::vector<nlohmann::json> records;
  for (;;) {
    // Each pass starts from the top of the file, so records kept from the last pass would appear
    // twice.
    records.clear();
    for (const std::string& line : finished_lines(path)) {
      nlohmann::json record = parse_record(line);
      // value() throws on anything but an object, so the type is tested first.
      if (record.is_object() && record.value(std::string(key), std::string()) == marker) return records;
      records.push_back(std::move(record));
    }
    if (Clock::now() > deadline) return records;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace orv::test
