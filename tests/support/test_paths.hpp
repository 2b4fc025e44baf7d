// Paths the tests need: the source tree, the build tree and fresh private
// temporary folders that are removed when the test ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace orv::test {

// The source tree (ORV_SOURCE_DIR set by CTest, else the compile-time path).
std::filesystem::path source_dir();
// The build tree (ORV_BINARY_DIR set by CTest, else the compile-time path).
std::filesystem::path binary_dir();

// The bytes of the file at `path`; empty when it cannot be read (for messages
// and checks of files a test's child wrote).
std::string read_file_or_empty(const std::filesystem::path& path);

// A fresh 0700 folder under $TMPDIR (or /tmp), removed with everything in it
// when the object is destroyed (or, after defer_temp_dir_removal(), when the
// program calls remove_deferred_temp_dirs()).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// For a test program whose background threads outlive its tests and end only
// with the process (they may still write into a test's folder after the test):
// folders of TempDir objects destroyed from now on stay until
// remove_deferred_temp_dirs(), which the program calls just before it ends.
void defer_temp_dir_removal();
void remove_deferred_temp_dirs();

// Makes every TempDir destroyed from now on call `wait` just before it
// removes its folder: a program whose process-wide writers may still hold
// records for a finished test's folder waits for them there (a record written
// later would make the folder again). Call once, before the tests run.
void set_temp_dir_removal_wait(void (*wait)());

// How many descriptors the process has open (entries of /proc/self/fd).
std::size_t open_descriptor_count();
// How many of them are open on files in `folder` (removed ones included).
std::size_t open_descriptor_count(const std::filesystem::path& folder);

}  // namespace orv::test
