// The export download behind the shell command `download_local_file`: fetch a
// back-test export from the local service over loopback and write it into the
// user's Downloads folder under a safe name that is not taken yet.
//
// Runs to the end on the calling thread (a shell worker, never the main
// thread): one blocking exchange, each read waiting at most 30 s, the whole of
// it at most 120 s, the answer at most 256 MiB. Failures are the page's
// Chinese texts (Error::message); nothing is logged or retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv {

// <home>/Downloads, the home being HOME when set and not empty, else the
// user database's entry; nothing when neither gives one.
std::optional<std::filesystem::path> locate_downloads_dir();

// "backtest_archive.zip" for a path beginning "/backtest/export_zip", else
// "backtest_export.xlsx".
std::string default_export_file_name(std::string_view path);

// "/", ":", "\", characters below U+0020 and U+007F-U+009F become "_"; Unicode
// white space then full stops are trimmed from both ends; an empty result is
// "backtest_export.xlsx"; a name not ending in ".xlsx" or ".zip" (any ASCII
// case) gets ".xlsx" appended.
std::string sanitize_export_file_name(std::string_view name);

// The first free name in `folder`: `name`, then stem-1.ext ... stem-999.ext,
// then stem-{seconds since 1970}.ext. A name is free when its status (not
// following a final link) cannot be read. Creates nothing.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name,
                                           std::chrono::system_clock::time_point now =
                                               std::chrono::system_clock::now());

struct DownloadOptions {
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds total_timeout{120};
  std::size_t max_reply_bytes = 256u << 20;
  // Where the file goes; unset: locate_downloads_dir().
  std::optional<std::filesystem::path> downloads_dir;
};

// The command body: checks `path` against the two export prefixes and CR/LF,
// sends "GET {path} HTTP/1.1" to 127.0.0.1:`inproc_port` (bytes of `path`
// outside printable ASCII percent-encoded), reads until the
// service closes, requires the status code 200 and a non-empty body, creates
// the Downloads folder and writes the body to a new file (never replacing one:
// a name taken meanwhile moves on to the next candidate). Returns the file's
// full path as UTF-8 text (malformed bytes replaced).
Result<std::string> download_local_file(std::uint16_t inproc_port, std::string_view path,
                                        const std::optional<std::string>& file_name,
                                        const DownloadOptions& options = {});

}  // namespace orv
