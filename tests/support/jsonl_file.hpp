// Reading the JSON-lines logs that a background writer fills while the test
// runs. Only finished lines (ended by a line feed) are read, so a record the
// writer is still appending is never parsed half-written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::test {

// The finished lines of the file at `path` (none when it does not exist).
std::vector<std::string> finished_lines(const std::filesystem::path& path);

// finished_lines once there are at least `count`, waiting about 2 s at most
// (then whatever is there, so the test's expectations show it).
std::vector<std::string> wait_for_lines(const std::filesystem::path& path, std::size_t count);

// wait_for_lines with each line parsed (a discarded value where a line is not JSON).
std::vector<nlohmann::json> wait_for_records(const std::filesystem::path& path, std::size_t count);

// For logs that the test marks itself: the test appends a marker record
// through the same writer and waits for it, so that every record submitted
// before the marker is on disk. Waits up to about 2 s for a line whose member
// `key` equals `marker`; returns the records before the first such line (every
// line when the marker never comes).
std::vector<nlohmann::json> jsonl_until(const std::filesystem::path& path, std::string_view key,
                                        std::string_view marker);

}  // namespace orv::test
