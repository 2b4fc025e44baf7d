// Reading JSON-lines logs that a background writer fills: the test appends a
// marker record through the same writer and waits for it, so that every
// record submitted before the marker is on disk when the read returns.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::test {

// Waits up to about 2 s for a line whose member `key` equals `marker` in the
// file at `path`; returns the records before the first such line (every line
// when the marker never comes, so the test's expectations show what is there).
std::vector<nlohmann::json> jsonl_until(const std::filesystem::path& path, std::string_view key,
                                        std::string_view marker);

}  // namespace orv::test
