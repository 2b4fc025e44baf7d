// The data folder's harness: walks the data folder's table and, for every
// entry and every hostile form, at start and while the service runs, plants
// the form under the entry's name, drives the entry's route or task and
// checks: nothing hangs; nothing outside the folder is read or written; a
// damaged file is kept (aside, or where it was), never lost; the reply
// carries the entry's error code; what the next write stores reads back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder_harness.hpp"
#include "support/deep_json.hpp"
#include "support/test_paths.hpp"

namespace orv::test::harness {
namespace {

namespace fs = std::filesystem;
namespace df = data_folder;

enum class Form {
  fifo,
  folder,
  outside_link,
  mode_0666,
  other_owner,
  empty,
  truncated,
  not_json,
  wrong_shape,
  depth_999,
  depth_1000,
  depth_1001,
  depth_at_cap,
  depth_past_cap,
  byte_order_mark,
  nul_after_value,
  past_cap,
  linked_folder,
};

// What the harness expects of a form: refused (and kept, with the error
// code), accepted, or either (an empty file and one behind a byte-order mark
// may be read as no store or as its value; either way nothing is lost).
enum class Expect { refused, accepted, either };

struct FormRow {
  Form form;
  std::string_view name;
};
constexpr FormRow kForms[] = {
    {Form::fifo, "a FIFO"},
    {Form::folder, "a folder"},
    {Form::outside_link, "a link to a file outside"},
    {Form::mode_0666, "a file of mode 0666"},
    {Form::other_owner, "a file of another owner"},
    {Form::empty, "an empty file"},
    {Form::truncated, "a truncated file"},
    {Form::not_json, "a file that is not JSON"},
    {Form::wrong_shape, "a file of the wrong shape"},
    {Form::depth_999, "nesting 999 deep"},
    {Form::depth_1000, "nesting 1000 deep"},
    {Form::depth_1001, "nesting 1001 deep"},
    {Form::depth_at_cap, "nesting at the depth cap"},
    {Form::depth_past_cap, "nesting one past the depth cap"},
    {Form::byte_order_mark, "a leading byte-order mark"},
    {Form::nul_after_value, "a NUL after the value"},
    {Form::past_cap, "a file one byte past its cap"},
    {Form::linked_folder, "a link to a folder outside in place of the folder above"},
};

bool is_folder_entry(const df::DataFileEntry& e) { return e.pattern.ends_with('/'); }

// The first folder below the root on the way to `relative` ("user_state" of
// "user_state/a.json"), or "" when `relative` is directly in the root.
std::string first_folder(std::string_view relative) {
  if (relative.ends_with('/')) relative.remove_suffix(1);
  const std::size_t slash = relative.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

std::size_t form_depth(Form form, const df::DataFileEntry& e) {
  switch (form) {
    case Form::depth_999: return 999;
    case Form::depth_1000: return 1000;
    case Form::depth_1001: return 1001;
    case Form::depth_at_cap: return static_cast<std::size_t>(e.max_depth);
    case Form::depth_past_cap: return static_cast<std::size_t>(e.max_depth) + 1;
    default: return 0;
  }
}

// Whether `form` applies to `e` at all: content forms to files only, the cap
// forms to entries that have the cap (and not twice where a fixed depth is it).
bool applies(Form form, const df::DataFileEntry& e) {
  // Links at the data folder and above are the user's; the log and web view
  // folders are not walked without links at all.
  if (form == Form::linked_folder) return e.root == df::Root::data && !first_folder(e.pattern).empty();
  if (is_folder_entry(e)) {
    switch (form) {
      case Form::fifo: case Form::folder: case Form::outside_link: case Form::mode_0666: case Form::other_owner:
        return true;
      default: return false;
    }
  }
  if (form == Form::past_cap) return e.max_bytes > 0;
  if (form == Form::depth_at_cap || form == Form::depth_past_cap) {
    const std::size_t d = form_depth(form, e);
    return e.max_depth > 0 && d != 999 && d != 1000 && d != 1001;
  }
  return true;
}

bool is_depth(Form form) {
  return form == Form::depth_999 || form == Form::depth_1000 || form == Form::depth_1001 ||
         form == Form::depth_at_cap || form == Form::depth_past_cap;
}

// The forms that are content of a regular file of the user within its cap.
bool is_content(Form form) {
  switch (form) {
    case Form::fifo: case Form::folder: case Form::outside_link: case Form::mode_0666: case Form::other_owner:
    case Form::past_cap: case Form::linked_folder:
      return false;
    default: return true;
  }
}

Expect expect_of(Form form, const df::DataFileEntry& e, const Driver& d) {
  if (is_folder_entry(e)) return Expect::refused;
  // Any content of such a file is a value of it; one past the cap no reader
  // takes, and a save replaces it as it replaces any value.
  if (e.damaged == df::Damaged::never && is_content(form)) return Expect::accepted;
  if (e.damaged == df::Damaged::never && form == Form::past_cap) return Expect::either;
  switch (form) {
    case Form::empty: case Form::byte_order_mark: return Expect::either;
    case Form::depth_999: case Form::depth_1000: case Form::depth_1001: case Form::depth_at_cap:
    case Form::depth_past_cap: {
      if (e.max_depth == 0) return Expect::either;  // not JSON: the form must only do no harm
      const bool within = form_depth(form, e) <= static_cast<std::size_t>(e.max_depth);
      if (within) return d.deep ? Expect::accepted : Expect::either;
      return Expect::refused;
    }
    default: return Expect::refused;
  }
}

// A short tag that tells one planted file from every other in one folder.
std::string unique_pad(std::size_t n) {
  std::string pad = "\n";
  do {
    pad += (n & 1) ? '\t' : ' ';
    n >>= 1;
  } while (n);
  return pad;
}

// What was planted: the bytes to find again (the first `head` bytes of a file
// of `size` bytes), or nothing to find (`find` false).
struct Planted {
  bool find = false;
  std::string head;
  std::uint64_t size = 0;
  std::string note;  // set when the form could not be planted (then skipped)
};

// The folder outside the data folder that a planted link points into: what
// is in it, with its bytes and times, must stay as it was.
// The bytes of `path`, read without moving its access time (the owner's or
// root's O_NOATIME), so that the harness's own look leaves no trace.
std::string bytes_unread(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "(unreadable)";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

class Outside {
 public:
  Outside() {
    target_ = dir_.path() / "outside.json";
    std::FILE* f = std::fopen(target_.c_str(), "wb");
    std::fputs(R"({"outside":"bytes the service never reads"})", f);
    std::fclose(f);
    // An access time before the change time: any read moves it (relatime).
    const timespec times[2] = {{946684800, 0}, {1262304000, 0}};
    ::utimensat(AT_FDCWD, target_.c_str(), times, 0);
    folder_target_ = dir_.path() / "outside_folder";
    fs::create_directory(folder_target_);
    before_ = snapshot();
  }
  const fs::path& target() const { return target_; }
  const fs::path& folder_target() const { return folder_target_; }
  // Puts a link to a folder of its own in place of the folder `folder` (what
  // the folder held moves there, so that the service finds its files behind
  // the link); a folder that is a link already is left. restore() undoes it.
  void link_in_place_of(const fs::path& folder) {
    if (fs::is_symlink(folder)) return;
    const fs::path moved = dir_.path() / ("linked-" + std::to_string(linked_.size()));
    std::error_code ec;
    if (fs::is_directory(folder)) fs::rename(folder, moved, ec);
    else fs::create_directories(moved, ec);
    fs::create_symlink(moved, folder, ec);
    linked_.emplace_back(folder, moved);
  }
  // Takes what is outside now as the start of the next look, every file's
  // access time set back before its change time (so that a read moves it).
  void rebase() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
      ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    before_ = snapshot();
  }
  // Moves every folder link_in_place_of took back to its place: the link (or
  // the folder the service made again in its place) and a kept-aside link
  // beside it go.
  void restore() {
    for (const auto& [folder, moved] : linked_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      const std::string kept = folder.filename().string() + ".corrupt-";
      for (const auto& entry : fs::directory_iterator(folder.parent_path(), ec))
        if (entry.path().filename().string().starts_with(kept) && entry.is_symlink(ec)) fs::remove(entry.path(), ec);
      fs::rename(moved, folder, ec);
    }
    linked_.clear();
    rebase();
  }
  // Empty when nothing changed since the last look; else what did (and what
  // is there now is the next look's start, so that one fault fails one row).
  std::string changes() {
    const std::string now = snapshot();
    if (now == before_) return {};
    // The lines that differ (a folder moved here may hold many files).
    const auto lines = [](const std::string& text) {
      std::set<std::string> out;
      for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.insert(text.substr(at, end - at));
      }
      return out;
    };
    const std::set<std::string> was = lines(before_), is = lines(now);
    std::string text = "before:\n";
    for (const std::string& l : was)
      if (!is.contains(l)) text += l + "\n";
    text += "now:\n";
    for (const std::string& l : is)
      if (!was.contains(l)) text += l + "\n";
    before_ = now;
    return text;
  }

 private:
  std::string snapshot() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      out += entry.path().lexically_relative(dir_.path()).string() + " size " + std::to_string(st.st_size) +
             " mode " + std::to_string(st.st_mode) +
             (S_ISREG(st.st_mode) ? " atime " + std::to_string(st.st_atim.tv_sec) : std::string()) + " mtime " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
      // Sizes and times show any write to a large file; small ones by content too.
      if (entry.is_regular_file() && st.st_size <= 4096) out += bytes_unread(entry.path()) + "\n";
    }
    return out;
  }
  TempDir dir_;
  fs::path target_, folder_target_;
  std::string before_;
  std::vector<std::pair<fs::path, fs::path>> linked_;  // the folder, and where what it held went
};

bool write_bytes(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fchmod(fd, mode) == 0 && ok;
  ::close(fd);
  return ok;
}

// Removes whatever is at the entry's name (a planted form or what a drive
// left there), so that the next form starts from nothing.
void clear_name(const fs::path& at) {
  std::error_code ec;
  fs::remove_all(at, ec);
}

Planted plant(const fs::path& at, const df::DataFileEntry& e, const Driver& d, Form form, Outside& outside,
              std::size_t tag) {
  Planted p;
  std::error_code ec;
  if (form == Form::linked_folder) {
    fs::path root = at;
    for ([[maybe_unused]] const auto& part : fs::path(d.relative)) root = root.parent_path();
    outside.link_in_place_of(root / first_folder(d.relative));
  }
  fs::create_directories(at.parent_path(), ec);
  ::chmod(at.parent_path().c_str(), 0700);
  clear_name(at);
  const std::string pad = unique_pad(tag);
  auto file = [&](std::string bytes, mode_t mode = 0600) {
    if (!write_bytes(at, bytes, mode)) p.note = "could not write " + at.string();
    p.find = !bytes.empty();
    p.head = bytes;
    p.size = bytes.size();
  };
  const bool folder_entry = is_folder_entry(e);
  switch (form) {
    case Form::fifo:
      if (::mkfifo(at.c_str(), 0600) != 0) p.note = "mkfifo failed";
      break;
    case Form::folder: {
      if (folder_entry) {  // a file where the folder belongs
        file("a file where a folder belongs" + pad);
        break;
      }
      fs::create_directory(at, ec);
      const std::string inner = "a folder's own file" + pad;
      write_bytes(at / "inner.json", inner, 0600);
      p.find = true;
      p.head = inner;
      p.size = inner.size();
      break;
    }
    case Form::outside_link:
      fs::create_symlink(folder_entry ? outside.folder_target() : outside.target(), at, ec);
      if (ec) p.note = "symlink failed";
      break;
    case Form::mode_0666:
      if (folder_entry) {
        fs::create_directory(at, ec);
        ::chmod(at.c_str(), 0777);
      } else {
        file(d.valid + pad, 0666);
      }
      break;
    case Form::other_owner: {
      if (::geteuid() != 0) {
        p.note = "not root: a file of another owner cannot be made";
        break;
      }
      if (folder_entry) fs::create_directory(at, ec);
      else file(d.valid + pad);
      if (::lchown(at.c_str(), 65534, 65534) != 0) p.note = "chown to nobody failed";
      break;
    }
    case Form::empty: file(""); break;
    case Form::truncated: {
      const std::string& v = d.valid;
      file(v.substr(0, std::max<std::size_t>(1, v.size() / 2)) + pad);
      break;
    }
    case Form::not_json: file("this is not JSON <" + std::string(e.pattern) + ">" + pad); break;
    case Form::wrong_shape:
      file((d.valid.starts_with('{') ? std::string(R"(["wrong","shape"])") : std::string(R"({"wrong":"shape"})")) +
           pad);
      break;
    case Form::depth_999: case Form::depth_1000: case Form::depth_1001: case Form::depth_at_cap:
    case Form::depth_past_cap: {
      const std::size_t depth = form_depth(form, e);
      file((d.deep ? d.deep(depth) : nested_arrays(depth)) + pad);
      break;
    }
    case Form::byte_order_mark: file("\xEF\xBB\xBF" + d.valid + pad); break;
    case Form::nul_after_value: file(d.valid + std::string(1, '\0') + pad); break;
    case Form::past_cap: {
      // Sparse: the reader must refuse it by its size, before reading it.
      const std::string head = d.valid.substr(0, d.valid.size() / 2) + pad;
      file(head);
      if (::truncate(at.c_str(), static_cast<off_t>(e.max_bytes + 1)) != 0) p.note = "truncate failed";
      p.size = e.max_bytes + 1;
      break;
    }
    case Form::linked_folder:
      // A sound file (or folder) of the entry, but behind the link: outside.
      if (folder_entry) fs::create_directory(at, ec);
      else if (!write_bytes(at, d.valid + pad, 0600)) p.note = "could not write " + at.string();
      break;
  }
  return p;
}

// True when a regular file under `root` (links not followed) holds the
// planted bytes (a log's may have grown since: its first bytes are enough).
bool found_again(const fs::path& root, const Planted& p, bool may_grow) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::uint64_t size = it->file_size(ec);
    if (may_grow ? size < p.size : size != p.size) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::string head(p.head.size(), '\0');
    const ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (n == static_cast<ssize_t>(head.size()) && head == p.head) return true;
  }
  return false;
}

struct Row {
  const df::DataFileEntry* entry;
  const Driver* driver;
  Form form;
  std::string_view form_name;
  Planted planted;
};

// Rows run and skipped, for the closing account.
struct OpenFinding;
struct Tally {
  std::size_t rows = 0;
  std::set<std::string> skipped;
  std::set<std::string> open;
  std::set<const OpenFinding*> matched;  // the open findings this run saw
};

// What a row found wrong, by kind.
enum class Problem { hang, read_failed, no_error_code, write_failed, no_read_back, lost, outside };
constexpr std::string_view kProblemNames[] = {"hang",     "read_failed", "no_error_code", "write_failed",
                                              "no_read_back", "lost",    "outside"};

struct Found {
  Problem problem;
  std::string text;
};

// A reply body fit for a message: at most 300 bytes, control bytes escaped.
std::string shown(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 300)) {
    if (static_cast<unsigned char>(c) < 0x20) out += "\\x" + std::to_string(static_cast<int>(c));
    else out += c;
  }
  return body.size() > 300 ? out + "..." : out;
}

// The checks of one row once its form is in place: the read, the next write
// and its read back, what became of the planted bytes and of the folder
// outside. Returns what went wrong.
std::vector<Found> check_row(Service& svc, const Folders& folders, const Row& row, Outside& outside,
                             std::size_t marker_n) {
  std::vector<Found> found;
  const df::DataFileEntry& e = *row.entry;
  const Driver& d = *row.driver;
  const Expect expect = expect_of(row.form, e, d);
  auto add = [&](Problem p, std::string text) { found.push_back({p, std::move(text)}); };
  // Behind a linked folder the file is sound but not the service's: refused
  // (any code: the store's own or the walk's), or taken once the folder is
  // made again where it is rebuilt. What matters is what happened outside.
  const bool linked = row.form == Form::linked_folder;
  const bool linked_rebuilt = linked && df::folder_is_rebuilt(first_folder(d.relative));

  const Seen read = d.read(svc);
  if (!read.ended) {
    add(Problem::hang, "the read did not end within its bound");
    return found;
  }
  if (d.reply_reads) {
    if (read.status == 0 || read.status >= (expect == Expect::accepted && !linked ? 300 : 600))
      add(Problem::read_failed, "the read answered " + std::to_string(read.status) + " " + shown(read.body));
    if (!linked && expect == Expect::refused && !e.error_code.empty() &&
        read.body.find(e.error_code) == std::string::npos)
      add(Problem::no_error_code, "the reply does not carry " + std::string(e.error_code) + ": " +
                                      std::to_string(read.status) + " " + shown(read.body));
    if (expect == Expect::accepted && !e.error_code.empty() && read.body.find(e.error_code) != std::string::npos)
      add(Problem::read_failed, "an accepted file was refused: " + shown(read.body));
  }

  if (d.write) {
    // A store whose damaged file is refused may refuse the write too (with
    // a reply), and so may one whose content is never damaged when what is
    // there is no content (not a regular file of the user, or past the cap);
    // one that keeps it aside or rebuilds it must take the write.
    const std::string marker = "harness-marker-" + std::to_string(marker_n);
    const Seen wrote = d.write(svc, marker);
    if (!wrote.ended) {
      add(Problem::hang, "the write did not end within its bound");
      return found;
    }
    const bool stored = wrote.status >= 200 && wrote.status < 300;
    const bool may_refuse =
        e.damaged == df::Damaged::refused || e.damaged == df::Damaged::never || (linked && !linked_rebuilt);
    if (!stored && (!may_refuse || (expect == Expect::accepted && !linked)))
      add(Problem::write_failed,
          "the write after the form failed: " + std::to_string(wrote.status) + " " + shown(wrote.body));
    if (stored) {
      const Seen back = (d.read_back ? d.read_back : d.read)(svc);
      const std::string& expected = d.stores_marker ? marker : wrote.body;
      if (!back.ended) add(Problem::hang, "the read back did not end within its bound");
      else if (back.body.find(expected) == std::string::npos)
        add(Problem::no_read_back, "what the write stored (" + shown(expected) + ") does not read back: " +
                                       std::to_string(back.status) + " " + shown(back.body));
    }
  }

  // A log keeps its cap by cutting its oldest lines when it rotates; a deep
  // document within the cap may be a value its reader takes (with no driver
  // to say which), and then the write replaces it as it should.
  const bool cut_by_design = e.kind == df::Kind::log && row.form == Form::past_cap;
  const bool may_be_value = (is_depth(row.form) && !d.deep &&
                             form_depth(row.form, e) <= static_cast<std::size_t>(e.max_depth)) ||
                            (e.damaged == df::Damaged::never && row.form == Form::past_cap);
  if (row.planted.find && e.damaged != df::Damaged::rebuilt && expect != Expect::accepted && !cut_by_design &&
      !may_be_value && !found_again(folders.root(e.root), row.planted, e.kind == df::Kind::log))
    add(Problem::lost, "the planted bytes are lost (" + std::to_string(row.planted.size) + " bytes)");
  if (const std::string changed = outside.changes(); !changed.empty())
    add(Problem::outside, "something outside the data folder was read or written: " + changed);
  return found;
}

// Faults the harness found that are not mended yet: the entry, the kind of
// problem, and what is wrong. A row's problem listed here is printed, not
// failed; every other problem fails the row.
// When a finding shows: at start, while running, or both.
enum When { kAtStart = 1, kWhileRunning = 2, kAtStartAndWhileRunning = 3 };
struct OpenFinding {
  std::string_view pattern;
  Problem problem;
  std::string_view why;
  int when = kAtStartAndWhileRunning;
};
// "(logs)" stands for every log entry.
constexpr std::string_view kEveryLog = "(logs)";
constexpr OpenFinding kOpenFindings[] = {
    {"backtest/review_schema.json", Problem::write_failed,
     "at start the save's second file, review_templates.json, holds the same form, and a save fails over an "
     "unreadable template file",
     kAtStart},
    {"account-state-v3/local-pending/*/*.json", Problem::no_error_code,
     "at start the sync lock beside it holds the same form: the route answers the lock's refusal "
     "(pending_sync_lock_failed) before it reads the record",
     kAtStart},
};

const OpenFinding* open_finding(const df::DataFileEntry& e, Problem p) {
  for (const OpenFinding& f : kOpenFindings)
    if ((f.pattern == e.pattern || (f.pattern == kEveryLog && e.kind == df::Kind::log)) && f.problem == p) return &f;
  return nullptr;
}

// Fails the row on each problem that no open finding lists; prints the others.
void report(const Row& row, std::string_view when, const std::vector<Found>& found, Tally& tally) {
  for (const Found& f : found) {
    if (const OpenFinding* open = open_finding(*row.entry, f.problem)) {
      tally.matched.insert(open);
      if (tally.open.insert(std::string(row.entry->pattern) + std::string(kProblemNames[static_cast<int>(f.problem)]))
              .second)
        std::printf("[ open     ] %s: %s (%s), e.g. %s %s\n", std::string(row.entry->pattern).c_str(),
                    std::string(kProblemNames[static_cast<int>(f.problem)]).c_str(), std::string(open->why).c_str(),
                    std::string(row.form_name).c_str(), std::string(when).c_str());
      continue;
    }
    ADD_FAILURE() << row.entry->pattern << ", " << row.form_name << ", " << when << ": "
                  << kProblemNames[static_cast<int>(f.problem)] << ": " << f.text;
  }
}

using DriverKey = std::pair<df::Root, std::string_view>;
std::map<DriverKey, const Driver*> drivers_by_pattern(const std::vector<Driver>& drivers) {
  std::map<DriverKey, const Driver*> out;
  for (const Driver& d : drivers) EXPECT_TRUE(out.emplace(DriverKey{d.root, d.pattern}, &d).second) << d.pattern;
  return out;
}
DriverKey key_of(const df::DataFileEntry& e) { return {e.root, e.pattern}; }

// Names a row that took over a second (for the one who keeps the harness
// within the test budget; never a failure).
void slow_row(const Row& row, std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s > 1.0)
    std::printf("[ harness  ] slow row (%.1f s): %s, %s\n", s, std::string(row.entry->pattern).c_str(),
                std::string(row.form_name).c_str());
}

// Fails on each open finding of `when` that the whole run did not see: a
// mended fault leaves the list with its mend.
void expect_every_open_finding_seen(const Tally& tally, When when) {
  if (std::getenv("ORV_HARNESS_ONLY") != nullptr) return;
  for (const OpenFinding& f : kOpenFindings)
    if ((f.when & when) != 0 && !tally.matched.contains(&f))
      ADD_FAILURE() << "open finding no longer seen " << (when == kAtStart ? "at start" : "while running") << ": "
                    << f.pattern << ": " << kProblemNames[static_cast<int>(f.problem)]
                    << " (remove it from kOpenFindings, or narrow its `when`)";
}

// ORV_HARNESS_ONLY, when set, keeps the entries whose pattern holds it.
bool selected(const df::DataFileEntry& e) {
  const char* only = std::getenv("ORV_HARNESS_ONLY");
  return !only || e.pattern.find(only) != std::string_view::npos;
}

void note_skip(Tally& tally, const Row& row, std::string_view why) {
  if (tally.skipped.insert(std::string(row.form_name) + ": " + std::string(why)).second)
    std::printf("[ harness  ] skipped %s: %s\n", std::string(row.form_name).c_str(), std::string(why).c_str());
}

// Every entry of the table has a driver, and every driver an entry: a file
// that joins the table joins the harness too.
TEST(DataFolderHarnessTest, EveryEntryHasADriver) {
  const auto drivers = data_folder_drivers();
  const auto by_pattern = drivers_by_pattern(drivers);
  std::set<DriverKey> patterns;
  for (const df::DataFileEntry& e : df::data_folder_table()) {
    patterns.insert(key_of(e));
    EXPECT_TRUE(by_pattern.contains(key_of(e)))
        << "no driver for the entry " << e.pattern << ": add one to tests/data_folder_drivers.cpp";
  }
  std::printf("[ harness  ] %zu entries, %zu drivers, %zu forms\n", df::data_folder_table().size(), drivers.size(),
              std::size(kForms));
  for (const Driver& d : drivers) {
    EXPECT_TRUE(patterns.contains(DriverKey{d.root, d.pattern}))
        << "a driver for " << d.pattern << ", which the table does not have";
  }
  for (const df::DataFileEntry& e : df::data_folder_table()) {
    const auto it = by_pattern.find(key_of(e));
    if (it == by_pattern.end()) continue;
    EXPECT_TRUE(df::pattern_matches(e.pattern, it->second->relative))
        << "the name " << it->second->relative << " planted for " << e.pattern << " is not that entry's";
  }
}

bool inside(std::string_view folder, std::string_view name) {
  const std::string_view bare = folder.substr(0, folder.size() - 1);
  return name.starts_with(folder) || name == bare;
}

// The entries that one boot can hold: no folder entry together with an
// entry inside it (a form at a folder would hide what is below it). The
// files go together; each folder joins the first group that holds nothing
// inside it nor anything it is inside.
std::vector<std::vector<const df::DataFileEntry*>> boot_groups(const std::map<DriverKey, const Driver*>& drivers) {
  std::vector<std::vector<const df::DataFileEntry*>> groups(1);
  auto name_of = [&](const df::DataFileEntry* e) { return drivers.at(key_of(*e))->relative + (is_folder_entry(*e) ? "/" : ""); };
  for (const df::DataFileEntry& e : df::data_folder_table())
    if (!is_folder_entry(e) && drivers.contains(key_of(e))) groups[0].push_back(&e);
  for (const df::DataFileEntry& e : df::data_folder_table()) {
    if (!is_folder_entry(e) || !drivers.contains(key_of(e))) continue;
    const std::string folder = name_of(&e);
    bool placed = false;
    for (std::size_t g = 1; g < groups.size() && !placed; ++g) {
      bool clash = false;
      for (const auto* other : groups[g]) {
        if (other->root != e.root) continue;
        const std::string o = name_of(other);
        clash = clash || inside(folder, o) || inside(o, folder);
      }
      if (!clash) {
        groups[g].push_back(&e);
        placed = true;
      }
    }
    if (!placed) groups.push_back({&e});
  }
  return groups;
}

// At start: each form planted in every entry at once, then the service
// booted over the folder and every entry driven.
TEST(DataFolderHarnessTest, HostileFormsAtStart) {
  const auto drivers = data_folder_drivers();
  const auto by_pattern = drivers_by_pattern(drivers);
  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  for (const FormRow& form : kForms) {
    for (const auto& group : boot_groups(by_pattern)) {
      Folders folders;
      Outside outside;
      std::vector<Row> rows;
      std::size_t tag = 0;
      for (const df::DataFileEntry* e : group) {
        const auto it = by_pattern.find(key_of(*e));
        if (it == by_pattern.end() || !applies(form.form, *e) || !selected(*e)) continue;
        Row row{e, it->second, form.form, form.name, {}};
        row.planted = plant(folders.root(e->root) / it->second->relative, *e, *it->second, form.form, outside, tag++);
        if (!row.planted.note.empty()) {
          note_skip(tally, row, row.planted.note);
          continue;
        }
        rows.push_back(std::move(row));
      }
      if (rows.empty()) continue;
      outside.rebase();  // what a form put outside is the start of the look
      Service svc(folders);
      std::size_t n = 0;
      for (const Row& row : rows) {
        const auto row_start = std::chrono::steady_clock::now();
        report(row, "at start", check_row(svc, folders, row, outside, n++), tally);
        slow_row(row, row_start);
        ++tally.rows;
      }
    }
  }
  std::printf("[ harness  ] at start: %zu rows in %.1f s\n", tally.rows,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  expect_every_open_finding_seen(tally, kAtStart);
}

// While running: one service; each form planted into each entry in turn,
// then the entry driven.
TEST(DataFolderHarnessTest, HostileFormsWhileRunning) {
  const auto drivers = data_folder_drivers();
  const auto by_pattern = drivers_by_pattern(drivers);
  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  Folders folders;
  Outside outside;
  Service svc(folders);
  std::size_t tag = 0;
  for (const df::DataFileEntry& e : df::data_folder_table()) {
    const auto it = by_pattern.find(key_of(e));
    if (it == by_pattern.end() || !selected(e)) continue;
    const Driver& d = *it->second;
    const fs::path at = folders.root(e.root) / d.relative;
    // The entry in use first: a valid write, so that the service has it open
    // or in memory when the forms arrive.
    if (d.write) (void)d.write(svc, "harness-warm-up");
    for (const FormRow& form : kForms) {
      if (!applies(form.form, e)) continue;
      Row row{&e, &d, form.form, form.name, {}};
      row.planted = plant(at, e, d, form.form, outside, tag++);
      if (form.form == Form::linked_folder) outside.rebase();
      if (!row.planted.note.empty()) {
        note_skip(tally, row, row.planted.note);
        if (form.form == Form::linked_folder) outside.restore();
        continue;
      }
      const auto row_start = std::chrono::steady_clock::now();
      report(row, "while running", check_row(svc, folders, row, outside, tag), tally);
      if (form.form == Form::linked_folder) outside.restore();
      slow_row(row, row_start);
      ++tally.rows;
    }
    // The last form goes, so that the entries after it start from a sound folder.
    clear_name(at);
  }
  std::printf("[ harness  ] while running: %zu rows in %.1f s\n", tally.rows,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  expect_every_open_finding_seen(tally, kWhileRunning);
}

}  // namespace
}  // namespace orv::test::harness
