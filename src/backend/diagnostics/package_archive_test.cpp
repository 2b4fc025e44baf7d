/*
 * Checks the archive writer at three levels: header bytes at fixed offsets, equality of the two
 * ways of adding a member, and reading by outside programs. The byte tests pass fixed times to
 * tar_append_file_at, while the others cope with the current time. The last test needs tar and
 * python3 to be available, since run_capture starts them as child processes.
 */
#include "backend/diagnostics/package_archive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process_launch.hpp"
#include "support/test_paths.hpp"

namespace orv::diagnostics {
namespace {

std::string octal_field(const std::string& a, size_t at, size_t len) { return a.substr(at, len); }

// Runs `argv`, returning its standard output (empty on a start failure).
std::string run_capture(const std::vector<std::string>& argv, const std::filesystem::path& dir, int* code = nullptr) {
  const auto out = dir / "capture.out";
  // Removes the output of an earlier run, so a program that fails to start yields an empty string
  // and not the previous text.
  std::filesystem::remove(out);
  proc::LaunchSpec spec;
  spec.argv = argv;
  spec.output = out;
  auto st = proc::run_and_wait(spec, std::chrono::seconds(60));
  // -1 stands for a run that gave no exit status, such as a failed start.
  if (code != nullptr) *code = st ? st->code : -1;
  return test::read_file_or_empty(out);
}

TEST(PackageArchive, HeaderFieldsAndPadding) {
  struct Case {
    size_t size;
    size_t total;  // member bytes
  };
  // The sizes lie on both sides of a block boundary: no data takes the header alone, 1 and 512
  // bytes take one data block, and 513 take two, so 512 + 1024 = 1536.
  for (const Case c : {Case{0, 512}, Case{1, 1024}, Case{512, 1024}, Case{513, 1536}}) {
    std::string a;
    tar_append_file_at(a, "runtime/x.log", std::string(c.size, 'a'), 1'700'000'000);
    ASSERT_EQ(a.size(), c.total) << c.size;
    // The explicit length keeps the embedded NUL, at which a plain literal would be cut.
    EXPECT_EQ(octal_field(a, 100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(octal_field(a, 108, 8), std::string("0000000\0", 8));
    char size_field[13];
    std::snprintf(size_field, sizeof size_field, "%011zo", c.size);
    EXPECT_EQ(octal_field(a, 124, 12), std::string(size_field, 11) + '\0');
    // 1700000000 written in octal as 11 digits, followed by the NUL.
    EXPECT_EQ(octal_field(a, 136, 12), std::string("14524770400\0", 12));
    EXPECT_EQ(a[156], '0');
    // The literal is split because "\000" would be read as one octal escape, a single NUL, instead
    // of a NUL and two zero digits.
    EXPECT_EQ(octal_field(a, 257, 8), std::string("ustar\0" "00", 8));
    EXPECT_EQ(a[155], ' ');
    EXPECT_EQ(a[154], '\0');
    // The checksum is the byte sum with the field read as blanks.
    std::string h = a.substr(0, 512);
    const unsigned stored = std::stoul(h.substr(148, 6), nullptr, 8);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (char ch : h) sum += static_cast<unsigned char>(ch);
    EXPECT_EQ(stored, sum);
    // Data ends at 512 + 513 = 1025, and the remaining 511 bytes up to 1536 must be zero.
    if (c.size == 513) EXPECT_EQ(a.substr(1025), std::string(511, '\0'));
  }
}

TEST(PackageArchive, LongNamesCutAndClockBefore1970) {
  std::string a;
  const std::string name(120, 'n');
  tar_append_file_at(a, name, "x", -5);
  EXPECT_EQ(a.substr(0, 100), std::string(100, 'n'));
  // The prefix field starts at offset 345 and is 155 bytes long.
  EXPECT_EQ(a.substr(345, 155), std::string(155, '\0'));  // never the prefix field
  EXPECT_EQ(a.substr(136, 11), "00000000000");
  std::string closed;
  finish_diagnostics_archive(closed);
  EXPECT_EQ(closed, std::string(1024, '\0'));
}

// A member written in place (header reserved, data appended, header filled
// in) has the bytes of one appended whole, after other members too.
TEST(PackageArchive, InPlaceMembersMatchAppendedOnes) {
  // Covers the empty member and the sizes next to the padding boundary.
  for (size_t size : {0, 1, 511, 512, 513}) {
    std::string in_place;
    tar_append_file_at(in_place, "runtime/first.log", "abc", 1);
    const size_t header = tar_begin_file(in_place);
    // The first member takes 512 bytes of header and 3 bytes of data padded to 512, so the second
    // starts at 1024.
    ASSERT_EQ(header, 1024u);
    in_place.append(size, 'd');
    tar_end_file(in_place, header, "runtime/second.log");
    // tar_end_file stamps the current time, so it is read back from the header and reused; taking
    // the clock again could give a different second.
    const int64_t mtime = std::stoll(in_place.substr(header + 136, 11), nullptr, 8);
    std::string appended;
    tar_append_file_at(appended, "runtime/first.log", "abc", 1);
    tar_append_file_at(appended, "runtime/second.log", std::string(size, 'd'), mtime);
    EXPECT_EQ(in_place, appended) << size;
  }
}

TEST(PackageArchive, StandardReadersListAndExtractMembers) {
  test::TempDir dir;
  std::string a;
  tar_append_file(a, "feedback/feedback.json", "{\"a\":1}");
  tar_append_file(a, "runtime/empty.log", "");
  tar_append_file(a, "runtime/big.log", std::string(1500, 'z'));
  // A repeated name is appended as a further member and does not replace the first, which the
  // listings below confirm.
  tar_append_file(a, "runtime/empty.log", "second");
  finish_diagnostics_archive(a);
  EXPECT_EQ(a.size() % 512, 0u);
  const auto path = dir.path() / "a.tar";
  // The temporary stream is closed at the end of this statement, so the data is on file before tar
  // opens it.
  std::ofstream(path, std::ios::binary) << a;

  int code = -1;
  const std::string listing = run_capture({"tar", "-tf", path.string()}, dir.path(), &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(listing, "feedback/feedback.json\nruntime/empty.log\nruntime/big.log\nruntime/empty.log\n");
  const std::string verbose = run_capture({"tar", "-tvf", path.string()}, dir.path(), &code);
  // The owner shows as numbers because the header holds no owner names.
  EXPECT_NE(verbose.find("-rw-r--r-- 0/0"), std::string::npos) << verbose;
  EXPECT_EQ(run_capture({"tar", "-xOf", path.string(), "feedback/feedback.json"}, dir.path()), "{\"a\":1}");

  const std::string py =
      "import sys,tarfile\n"
      "t=tarfile.open(sys.argv[1])\n"
      "for m in t.getmembers(): print(m.name,m.size,m.type==tarfile.REGTYPE,oct(m.mode),m.uid,m.gid)\n";
  const std::string out = run_capture({"python3", "-c", py, path.string()}, dir.path(), &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "feedback/feedback.json 7 True 0o644 0 0\nruntime/empty.log 0 True 0o644 0 0\n"
            "runtime/big.log 1500 True 0o644 0 0\nruntime/empty.log 6 True 0o644 0 0\n");
}

}  // namespace
}  // namespace orv::diagnostics
