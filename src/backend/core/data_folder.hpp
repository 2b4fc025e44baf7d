// The table of every file and folder the service and the desktop program keep
// under the data folder and the log folder.
//
// Each entry names a file (or a pattern of files, or a folder), who owns it,
// what kind of file it is, the functions that read and write it, the caps its
// reader applies (and its writer checks before it writes), and what becomes of
// a file that its reader cannot read. The file helpers of the service look
// the table up, so that a reader and its writer cannot disagree on a cap, and
// a test can fail on a file that no entry knows (watch_data_folder_opens).
//
// A new file of the data folder joins the table the day it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv::data_folder {

// Where an entry's pattern is rooted: the data folder, the log folder, or the
// web view's own folders (in the user's data and cache folders, named by the
// program, beside the data folder rather than in it).
enum class Root { data, logs, web_data, web_cache };
enum class Kind { store, cache, log, lock, marker, snapshot };
// What a file its reader cannot read gets: moved aside under a kept name
// before anything writes the name again, rebuilt from its source (a cache, a
// marker), or refused (left as it is, the reply says why). `never`: any bytes
// within the cap are a value of the file (a key, a text), so its content is
// never damaged and a save replaces it; only what is not a regular file of
// the user, or is past the cap, is refused.
enum class Damaged { kept_aside, rebuilt, refused, never };

struct DataFileEntry {
  std::string_view pattern;     // path relative to the root; '*' stands for one or more name characters
                                // (letters, digits, '.', '-', '_') in one segment ("user_state/*.json");
                                // a folder entry ends in '/'
  Root root;
  std::string_view owner;       // the owning subsystem's folder ("workspace", "user_data", "desktop", "core", ...)
  Kind kind;
  std::string_view reader;      // the function that reads it ("workspace::read_workspace_session")
  std::string_view writer;      // the function that writes it
  std::uint64_t max_bytes;      // size cap of the reader (and the writer); 0 only where the kind has none
  int max_depth;                // JSON nesting cap, 0 when the file is not JSON
  std::uint32_t max_count;      // how many files of the pattern are kept (backups, rotations), 1 for one file
  Damaged damaged;
  std::string_view error_code;  // the code a reply carries when the file cannot be read; "" when no reply does
  std::string_view temp_pattern = {};  // the writer's temporary names beside it (temp_name_matches patterns,
                                       // several separated by ' '), "" for none
};

// The whole table, in a fixed order.
std::span<const DataFileEntry> data_folder_table();

// True when `relative` (no leading '/', segments separated by '/') is matched by
// `pattern` as DataFileEntry::pattern describes; a folder pattern also takes the
// folder's name without its trailing '/'.
bool pattern_matches(std::string_view pattern, std::string_view relative);

// True when the folder at `relative` under the data folder is rebuilt (its
// first folder entry says so) and the name a thing in its place is kept under
// (<stem>.corrupt-<ms>.json beside it) has an entry.
bool folder_is_rebuilt(std::string_view relative);

// Takes `data_dir` as a data folder (add_private_root): below it no folder is
// made or opened through a link, and what stands in a folder's place is kept
// aside and the folder made again where folder_is_rebuilt says so, refused
// elsewhere. The service and the desktop program call it with their folder.
void add_data_folder_root(const std::filesystem::path& data_dir);

// The entry whose pattern (or whose temporaries' pattern, in the same folder)
// matches `relative` under `root`, or nullptr.
const DataFileEntry* find_data_file(Root root, std::string_view relative);

// The entry of the file at `path`, a file under the data folder `data_dir` or
// the log folder `log_dir`, or nullptr when it is under neither (or no entry
// matches). `kept_under`, when given, is set true when `path` is under one of
// the folders (whether or not an entry matches).
const DataFileEntry* find_data_file_at(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& log_dir, bool* kept_under = nullptr);

// The size cap of the file at `path` by its entry, or `fallback` when no entry
// names one (or `path` is under neither folder).
std::uint64_t data_file_cap(const std::filesystem::path& path, const std::filesystem::path& data_dir,
                            const std::filesystem::path& log_dir, std::uint64_t fallback);

// While it lives, records every path that the file layer (read_checked_file,
// open_checked_file, write_new_private_file, open_private_append,
// create_private_dirs, make_tree_private, durable_replace, move_name_aside,
// the state-file stream, and platform/private_names: a name removed, renamed,
// linked, listed or read for its size) opens, makes or moves under `data_dir`
// or `log_dir` and that no entry matches; a folder on the way to an entry
// counts as listed. Watches nest (each one in force sees every path); the first
// installs the layer's observer (set_file_open_observer) and the last to end
// restores the one before. Watches end in the reverse order of their start.
class DataFolderWatch {
 public:
  DataFolderWatch(std::filesystem::path data_dir, std::filesystem::path log_dir);
  ~DataFolderWatch();
  DataFolderWatch(const DataFolderWatch&) = delete;
  DataFolderWatch& operator=(const DataFolderWatch&) = delete;

  // The paths seen so far that no entry matches, in the order first seen.
  std::vector<std::string> unlisted() const;
  // Every path seen under either folder, in the order seen.
  std::vector<std::string> seen() const;
  // Takes `path` as listed from now on (and drops it from unlisted()): for a
  // test that has the service open, on purpose, a name no entry describes.
  void accept(const std::filesystem::path& path);

 private:
  static void observe(const std::filesystem::path& path);
  void record(const std::filesystem::path& path);

  std::filesystem::path data_dir_, log_dir_;
  mutable std::mutex mu_;
  std::vector<std::string> unlisted_, seen_, accepted_;
  void (*previous_)(const std::filesystem::path&) = nullptr;
  DataFolderWatch* outer_ = nullptr;
};

}  // namespace orv::data_folder
