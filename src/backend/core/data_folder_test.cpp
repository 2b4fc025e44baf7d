#include "backend/core/data_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backend/backtest/journal_attachments.hpp"
#include "backend/backtest/journal_store.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/market_data/market_logos.hpp"
#include "backend/user_data/alerts_store.hpp"
#include "backend/user_data/layouts_store.hpp"
#include "backend/user_data/notes_store.hpp"
#include "backend/user_data/user_state_buckets.hpp"
#include "backend/user_data/watchlist_store.hpp"
#include "backend/workspace/chart_layout.hpp"
#include "backend/workspace/large_values.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::data_folder {
namespace {
namespace fs = std::filesystem;

// A name the pattern stands for: every '*' becomes "x1".
std::string sample_of(std::string_view pattern) {
  std::string out;
  for (char c : pattern) out += c == '*' ? std::string("x1") : std::string(1, c);
  return out;
}

TEST(DataFolderTableTest, EveryEntryIsWellFormedAndReachable) {
  std::set<std::pair<Root, std::string_view>> seen;
  for (const DataFileEntry& e : data_folder_table()) {
    SCOPED_TRACE(std::string(e.pattern));
    ASSERT_FALSE(e.pattern.empty());
    EXPECT_FALSE(e.pattern.starts_with('/'));
    EXPECT_EQ(e.pattern.find("//"), std::string_view::npos);
    EXPECT_EQ(e.pattern.find("**"), std::string_view::npos);
    EXPECT_TRUE(seen.emplace(e.root, e.pattern).second) << "listed twice";
    EXPECT_FALSE(e.owner.empty());
    EXPECT_GE(e.max_count, 1u);
    EXPECT_GE(e.max_depth, 0);
    const bool folder = e.pattern.ends_with('/');
    // Only a folder, a lock and the web view's own files (WebKit reads and
    // writes them) go without a size cap.
    const bool web = e.root == Root::web_data || e.root == Root::web_cache;
    if (!folder && e.kind != Kind::lock && !web) EXPECT_GT(e.max_bytes, 0u);
    // No entry is shadowed by an earlier, wider one.
    EXPECT_EQ(find_data_file(e.root, sample_of(e.pattern)), &e);
  }
}

TEST(DataFolderTableTest, WhatAStoreKeepsAsideAndItsTemporariesAreListedToo) {
  for (const DataFileEntry& e : data_folder_table()) {
    if (e.pattern.ends_with('/')) continue;
    SCOPED_TRACE(std::string(e.pattern));
    const fs::path file = sample_of(e.pattern);
    if (e.damaged == Damaged::kept_aside) {
      // The name move_name_aside gives it, and the one after a clash.
      for (const std::string& kept : {file.stem().string() + ".corrupt-1766880000000.json",
                                      file.stem().string() + ".corrupt-1766880000000.2.json"}) {
        const fs::path aside = file.parent_path() / kept;
        const DataFileEntry* found = find_data_file(e.root, aside.generic_string());
        ASSERT_NE(found, nullptr) << aside;
        EXPECT_EQ(found->owner, e.owner);
        EXPECT_NE(found->damaged, Damaged::kept_aside) << "a kept copy is never moved again";
      }
    }
  }
}

// The table states the caps the stores apply; a store whose cap changes
// without its entry (or the reverse) is caught here.
TEST(DataFolderTableTest, CapsAreTheOnesTheStoresApply) {
  struct Case {
    Root root;
    std::string_view relative;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {Root::data, "user_state/notes.json", user_data::kNotesFileLimit},
      {Root::data, "user_state/watchlist.json", user_data::kWatchlistFileLimit},
      {Root::data, "user_state/workspace_layouts.json", user_data::kLayoutsFileLimit},
      {Root::data, "user_state/alert_rules.json", user_data::kAlertsFileLimit},
      {Root::data, "user_state/chart_layout.json", workspace::kChartLayoutLimit},
      {Root::data, "user_state/orv_save_load.json", user_data::kChartTemplatesLimit},
      {Root::data, "user_state/signal_batches_sync.json", user_data::kSignalSnapshotLimit},
      {Root::data, "user_state/custom_indicators.json", indicators::kCustomIndicatorsLimit},
      {Root::data, "user_state/workspace_session.json", workspace::kStoreSizeLimit},
      {Root::data, "user_state/large_values/x1.txt", workspace::kLargeValueLimit},
      {Root::data, "backtest/index.json", backtest::kIndexLimit},
      {Root::data, "backtest/batches.json", backtest::kBatchesLimit},
      {Root::data, "backtest/review_templates.json", backtest::kTemplatesLimit},
      {Root::data, "backtest/review_schema.json", backtest::kSchemaLimit},
      {Root::data, "backtest/bt_x1.json", backtest::kSignalLimit},
      {Root::data, "backtest/attachments/x1.png", backtest::kAttachmentLimit},
      {Root::data, "runtime/exchange_logo_cache/x1.png", market::kExchangeIconMaxBytes},
      {Root::logs, "client_events.log", kSharedLogMaxBytes},
      {Root::logs, "client_events.log.1", kSharedLogMaxBytes},
      {Root::logs, "macos_memory_samples.log", kSmallLogMaxBytes},
      {Root::data, "runtime/launcher.log", kSharedLogMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    const DataFileEntry* e = find_data_file(c.root, c.relative);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->max_bytes, c.cap);
  }
}

TEST(DataFolderTableTest, FindsTheEntryOfAPathAndNothingElse) {
  struct Case {
    Root root;
    std::string_view relative;
    std::string_view want;  // the entry's pattern, "" for none
  };
  const Case cases[] = {
      {Root::data, "user_state/notes.json", "user_state/notes.json"},
      {Root::data, "user_state/notes.corrupt-17.json", "user_state/notes.corrupt-*.json"},
      {Root::data, "user_state/notes.4242.1766880000000000000.3.tmp", "user_state/notes.json"},
      {Root::data, "user_state/notes.json.bak", ""},
      {Root::data, "user_state/x/notes.json", ""},
      {Root::data, "notes.json", ""},
      {Root::data, "user_state/", "user_state/"},
      {Root::data, "user_state", "user_state/"},
      {Root::data, "user_state/notes.json/", ""},
      {Root::data, "runtime/data_server_cache/acc-1/ashare-600000-bundle.arrow",
       "runtime/data_server_cache/*/ashare-*-bundle.arrow"},
      // A '*' stands in one segment only, and only for name characters.
      {Root::data, "runtime/data_server_cache/a/b/ashare-600000-bundle.arrow", ""},
      {Root::data, "runtime/block_rotation/a b.json", ""},
      {Root::data, "runtime/block_rotation/.json", ""},
      {Root::data, "runtime/market_data_cache/market-fundamentals.json.gz",
       "runtime/market_data_cache/market-fundamentals.json.gz"},
      {Root::data, "runtime/market_data_cache/market-fundamentals.json.tmp.4242",
       "runtime/market_data_cache/market-fundamentals.json.gz"},
      // Each writer's own temporaries, as the writers name them.
      {Root::data, "user_state/workspace_layouts.4242.1700000000123456789.tmp", "user_state/workspace_layouts.json"},
      {Root::data, "user_state/legacy_copy.4242.1798426306773883078.83.tmp", "user_state/"},
      {Root::data, "user_workspace/default/watch_pools.1766880000000.tmp", "user_workspace/default/watch_pools.json"},
      {Root::data, "user_workspace/default/watch_pools.4242.7.tmp", "user_workspace/default/watch_pools.json"},
      {Root::data, "market-data-cache/futures-authority-v2/tmp-4242-1798425251573315512",
       "market-data-cache/futures-authority-v2/current.json"},
      {Root::data, "runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.tmp.4242",
       "runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.gz"},
      // What the sidecar keeps there besides.
      {Root::data, "runtime/market_data_cache/other.bin", "runtime/market_data_cache/*"},
      {Root::logs, "client_events.log", "client_events.log"},
      {Root::logs, "client_events.log.2", "client_events.log.*"},
      {Root::logs, "unknown.log", ""},
      {Root::data, "client_events.log", ""},
      {Root::data, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    const DataFileEntry* found = find_data_file(c.root, c.relative);
    EXPECT_EQ(found ? found->pattern : std::string_view{}, c.want);
  }
}

TEST(DataFolderTableTest, PathsAreJudgedUnderTheLogFolderFirstThenTheDataFolder) {
  const fs::path data = "/d/Orvanta";
  struct Case {
    fs::path path;
    fs::path log_dir;
    std::string_view want;
    bool under;
  };
  const Case cases[] = {
      {data / "runtime" / "client_events.log", data / "runtime", "client_events.log", true},
      {data / "runtime" / "launcher.log", data / "runtime", "runtime/launcher.log", true},
      {"/logs/client_events.log", "/logs", "client_events.log", true},
      {data / "runtime" / "client_events.log", "/logs", "", true},
      {data / "user_state" / ".." / "user_state" / "notes.json", data / "runtime", "user_state/notes.json", true},
      {"/d/Orvanta2/user_state/notes.json", data / "runtime", "", false},
      {"/etc/passwd", data / "runtime", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    bool under = false;
    const DataFileEntry* found = find_data_file_at(c.path, data, c.log_dir, &under);
    EXPECT_EQ(found ? found->pattern : std::string_view{}, c.want);
    EXPECT_EQ(under, c.under);
  }
  EXPECT_EQ(data_file_cap(data / "user_state" / "alert_rules.json", data, data / "runtime", 1), 2u << 20);
  EXPECT_EQ(data_file_cap(data / "user_state" / "unknown.json", data, data / "runtime", 7), 7u);
}

// What stands in a folder's place is moved aside only where the folder's
// entry says it is rebuilt and the name it is kept under has an entry; a
// store's folder is refused, and so is one whose kept name no entry knows.
TEST(DataFolderTableTest, OnlyRebuiltFoldersWithAListedKeptNameAreMovedAside) {
  const struct {
    std::string_view relative;
    bool rebuilt;
  } cases[] = {
      {"runtime", true},
      {"runtime/market_data_cache", true},
      {"runtime/block_rotation", true},
      {"user_state", false},
      {"user_state/watchlist_backups", false},
      {"backtest", false},
      {"user_workspace/close-recovery", false},
      {"runtime/data_server_cache/v1", false},  // runtime/data_server_cache/v1.corrupt-*.json has no entry
      {"market-data-cache", false},
      {"no_such_folder", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_is_rebuilt(c.relative), c.rebuilt) << c.relative;

  // Through the walk: a file in the runtime folder's place is kept, the
  // folder made; a file in user_state's place stays and the folder is refused.
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  add_data_folder_root(data);
  for (const char* name : {"runtime", "user_state"}) {
    const int fd = ::open((data / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    ::close(fd);
  }
  DataFolderWatch watch(data, tmp.path() / "logs");
  EXPECT_TRUE(create_private_dirs(data / "runtime" / "market_data_cache"));
  EXPECT_TRUE(fs::is_directory(data / "runtime" / "market_data_cache"));
  EXPECT_TRUE(create_state_folders(data / "user_state").has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "user_state")));
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("runtime.corrupt-")) ++kept;
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(watch.unlisted().empty()) << watch.unlisted().front();
}

TEST(DataFolderWatchTest, ReportsWhatTheLayerTouchesUnderTheFoldersWithoutAnEntry) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path logs = tmp.path() / "logs";
  const fs::path outside = tmp.path() / "outside";
  ASSERT_TRUE(create_private_dirs(outside));
  {
    DataFolderWatch watch(data, logs);
    // Listed: a store written through the state writer (folders, temporary,
    // rename), kept aside when damaged, a log append, a checked read.
    const fs::path notes = data / "user_state" / "notes.json";
    ASSERT_FALSE(write_state_file_atomically(notes, "{}", "notes"));
    ASSERT_FALSE(keep_damaged_file_aside(notes, 1766880000000));
    ASSERT_TRUE(create_private_dirs(logs));
    ASSERT_TRUE(open_private_append(logs / "client_events.log"));
    (void)read_data_file(data / "user_state" / "watchlist.json");
    // Outside both folders: not judged.
    ASSERT_TRUE(write_new_private_file(outside / "anything.bin", "x", false));
    EXPECT_TRUE(watch.unlisted().empty()) << watch.unlisted().front();

    // Unlisted: a new file of the data folder, one of the log folder, a folder.
    ASSERT_TRUE(write_new_private_file(data / "user_state" / "scratch.json", "{}", false));
    ASSERT_TRUE(open_private_append(logs / "scratch.log"));
    ASSERT_TRUE(create_private_dirs(data / "scratch_cache"));
    (void)read_data_file(data / "user_state" / "scratch.json");
    const std::vector<std::string> want = {(data / "user_state" / "scratch.json").string(),
                                           (logs / "scratch.log").string(), (data / "scratch_cache").string()};
    EXPECT_EQ(watch.unlisted(), want);
    EXPECT_GE(watch.seen().size(), 8u);
  }
  // The observer goes with the watch.
  EXPECT_EQ(set_file_open_observer(nullptr), nullptr);
}

// A test's own watch inside its fixture's: both see what the layer touches,
// and the outer one keeps watching after the inner one ends.
TEST(DataFolderWatchTest, WatchesNest) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  DataFolderWatch outer(data, tmp.path() / "logs");
  {
    DataFolderWatch inner(data, tmp.path() / "logs");
    ASSERT_TRUE(create_private_dirs(data));
    ASSERT_TRUE(write_new_private_file(data / "a.json", "{}", false));
    inner.accept(data / "a.json");
    EXPECT_TRUE(inner.unlisted().empty());
  }
  ASSERT_TRUE(write_new_private_file(data / "b.json", "{}", false));
  const std::vector<std::string> want = {(data / "a.json").string(), (data / "b.json").string()};
  EXPECT_EQ(outer.unlisted(), want);
}

}  // namespace
}  // namespace orv::data_folder
