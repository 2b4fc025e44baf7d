#include "backend/workspace/large_values.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "backend/core/state_file_writer.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/async_channel.hpp"
#include "platform/http_body_reader.hpp"
#include "platform/http_extract.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace orv::workspace {
namespace {

http::Response large_value_ok() {
  http::Response res;
  res.body = R"({"s":"ok"})";
  res.headers.set("content-type", "application/json");
  return res;
}

http::Response large_value_no_store(http::Response res) {
  res.headers.set("cache-control", "no-store");
  return res;
}

// The length a sequence starting with `lead` declares (1 for anything that is
// not a lead byte of 2 to 4 bytes).
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

// The length of `bytes` without a sequence left open at its end.
std::size_t utf8_complete_prefix(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    return utf8_sequence_length(c) > k ? bytes.size() - k : bytes.size();
  }
  return bytes.size();
}

// Values of this size and more are answered from the file itself, so that no
// copy of the whole value is made in memory (fresh pages cost more than the
// copy): the file is read through once first, so that a read failure still
// gets its 500 before any byte of a reply, then sent by the server.
constexpr std::size_t kFileReplyMin = std::size_t{8} << 20;

// A read value: its bytes, or its open file with the length read from it.
struct ValueRead {
  std::optional<std::string> bytes;
  std::shared_ptr<const http::FileBody> file;
};

// Reads `fd` on from where it stands: appends to `out` when given, else only
// counts. The bytes read, or none with `*err` set.
// A file that grows past the value limit while read fails with EFBIG.
std::optional<std::uint64_t> read_to_end(int fd, std::string* out, int* err, std::uint64_t total = 0) {
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    const ssize_t r = ::read(fd, buf.get(), 1 << 20);
    if (r == 0) return total;
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return std::nullopt;
    }
    total += static_cast<std::uint64_t>(r);
    if (total > kLargeValueLimit) {
      *err = EFBIG;
      return std::nullopt;
    }
    if (out) out->append(buf.get(), static_cast<std::size_t>(r));
  }
}

// The whole value file: small ones read straight into the reply's string,
// large ones read through and kept open for the reply. Empty with `*err` set
// on failure.
ValueRead read_value_file(const std::filesystem::path& path, int* err) {
  ValueRead out;
  // The data folder's checks: a pipe or link under the name is refused, not waited on.
  auto opened = open_checked_file(path, FileReadRules{kLargeValueLimit, false, true});
  if (!opened) {
    *err = user_data::file_read_errno(opened.error());
    return out;
  }
  UniqueFd file = std::move(opened->fd);
  const int fd = file.get();
  const auto expected = static_cast<std::size_t>(opened->size);
  if (expected >= kFileReplyMin) {
    if (const auto length = read_to_end(fd, nullptr, err))
      out.file = std::make_shared<const http::FileBody>(std::move(file), *length);
    return out;
  }
  std::string bytes;
  int failed = 0;
  bool at_end = false;
  // Read to the size the file had, then on to its end in case it grew.
  bytes.resize_and_overwrite(expected, [&](char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !failed && !at_end) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        at_end = true;
      } else if (errno != EINTR) {
        failed = errno;
      }
    }
    return got;
  });
  if (!failed && !at_end) (void)read_to_end(fd, &bytes, &failed, bytes.size());
  if (failed) {
    *err = failed;
    return out;
  }
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

bool is_large_value_id(std::string_view id) {
  if (id.size() < 9 || id.size() > 67 || !id.starts_with("lv_")) return false;
  for (char c : id.substr(3))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::filesystem::path> large_value_path(const std::filesystem::path& data_dir, std::string_view id) {
  if (!is_large_value_id(id)) return std::nullopt;
  return data_dir / "user_state" / "large_values" / (std::string(id) + ".txt");
}

bool large_value_file_exists(const std::filesystem::path& data_dir, std::string_view id) {
  auto path = large_value_path(data_dir, id);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Utf8PieceCheck::feed(std::string_view piece) {
  if (!ok_) return false;
  if (!carry_.empty()) {
    // Close the open sequence with the bytes it still needs.
    std::size_t need = utf8_sequence_length(static_cast<unsigned char>(carry_[0])) - carry_.size();
    if (piece.size() < need) {
      carry_.append(piece);
      return true;
    }
    carry_.append(piece.substr(0, need));
    piece.remove_prefix(need);
    bool good = is_valid_utf8(carry_);
    carry_.clear();
    if (!good) return ok_ = false;
  }
  std::size_t cut = utf8_complete_prefix(piece);
  if (!is_valid_utf8(piece.substr(0, cut))) return ok_ = false;
  carry_.assign(piece.substr(cut));
  return true;
}

namespace {

// The receiving end of one put: the temporary file, opened with the first
// batch, and what the batches found. Used on the blocking pool only.
class LargeValueSink {
 public:
  explicit LargeValueSink(std::filesystem::path target) : target_(std::move(target)) {}
  ~LargeValueSink() { drop(); }

  // Checks and writes one batch; after a failure or an ill-formed byte it
  // only keeps the finding.
  void take(std::string_view batch) {
    if (!text_.feed(batch) || failure_) return;
    if (!stream_ && !open()) return;
    if (auto e = stream_->write(batch)) {
      failure_ = std::move(e);
      return;
    }
    // The disk writes this batch while the next one is received.
    stream_->start_writeback();
  }
  bool is_text() const { return text_.finish(); }
  // Renames the written file over the target; the failure text, if any. The
  // value it replaces stays held until release_replaced().
  std::optional<std::string> commit() {
    if (!failure_ && !stream_) open();
    if (failure_) return failure_;
    replaced_ = HeldFile(target_);
    if (auto e = stream_->commit(false)) failure_ = std::move(e);
    return failure_;
  }
  bool holds_replaced() const { return replaced_.holds(); }
  // Frees the replaced value's storage (if no other name is left to it).
  void release_replaced() { replaced_.release(); }
  void set_failure(std::string text) { failure_ = std::move(text); }
  const std::optional<std::string>& failure() const { return failure_; }
  // Removes the temporary file. A folder made for it stays (empty), as a
  // failed write leaves it.
  void drop() {
    if (stream_) stream_->abandon();
    stream_.reset();
  }

 private:
  bool open() {
    StateFileWriteError error;
    stream_ = open_state_file_stream(target_, "large_value", wall_unix_ns(), &error);
    if (!stream_) failure_ = std::move(error.text);
    return stream_.has_value();
  }

  std::filesystem::path target_;
  Utf8PieceCheck text_;
  std::optional<StateFileStream> stream_;
  std::optional<std::string> failure_;
  HeldFile replaced_;
};

// `step` for the blocking pool: an exception becomes the sink's failure.
std::function<void()> large_value_step(LargeValueSink& sink, std::function<void()> step) {
  return [&sink, step = std::move(step)] {
    try {
      step();
    } catch (const std::exception& e) {
      sink.set_failure(std::string("large value task failed: ") + e.what());
    } catch (...) {
      sink.set_failure("large value task failed");
    }
  };
}

// Checks and writes one full batch on the blocking pool, then reports on `done`.
Task<void> large_value_write_batch(std::shared_ptr<LargeValueSink> sink, std::shared_ptr<std::string> batch,
                                   std::shared_ptr<AsyncChannel<bool>> done) {
  std::function<void()> write = large_value_step(*sink, [sink, batch] { sink->take(*batch); });
  co_await run_blocking(std::move(write));
  done->send(true);
}

Task<void> release_replaced_value(std::shared_ptr<LargeValueSink> sink) {
  std::function<void()> release = [sink] { sink->release_replaced(); };
  co_await run_blocking(std::move(release));
}

}  // namespace

Task<http::Response> put_large_value(AppStateHandle state, std::string id, http::Request& req) {
  // The body extractor's refusals come first, as they did when the whole body
  // was read before any check.
  const std::size_t limit = req.body_limit;
  auto announced = req.body->announced_length();
  if (announced && *announced > limit) co_return http::body_limit_rejection();
  auto path = large_value_path(state->runtime.app_data_dir, id);
  auto sink = std::make_shared<LargeValueSink>(path.value_or(std::filesystem::path()));
  // The body is read straight into the batch; one full batch is checked and
  // written while the next one is received.
  auto written = std::make_shared<AsyncChannel<bool>>();
  bool writing = false;
  http::BodyReader reader(*req.body);
  auto batch = std::make_shared<std::string>();
  std::size_t filled = 0;  // bytes of `batch` that hold the body
  std::size_t total = 0;
  std::optional<http::Response> refusal;
  for (;;) {
    if (filled == batch->size()) {
      // An announced length sizes the batch (with a byte in which the end
      // shows); a body of unknown length grows it by doubling.
      std::size_t size = std::min(kLargeValueBatch, std::max<std::size_t>(2 * filled, 64 * 1024));
      if (announced && total <= *announced) {
        size = std::min<std::size_t>(kLargeValueBatch, filled + (*announced - total) + 1);
      }
      batch->resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    // At most one byte past the limit, which shows an overlong body.
    std::size_t room = batch->size() - filled;
    if (limit - total < room) room = limit - total + 1;
    auto got = co_await reader.read_into(std::span<char>(batch->data() + filled, room));
    if (!got) {
      refusal = http::text_response(400, "Failed to buffer the request body: " + got.error().message);
      break;
    }
    if (*got == 0) break;
    if (*got > limit - total) {
      refusal = http::body_limit_rejection();
      break;
    }
    total += *got;
    filled += *got;
    // An invalid id or an oversized value is refused once the body is read.
    if (!path || total > kLargeValueLimit) {
      filled = 0;
      continue;
    }
    if (filled >= kLargeValueBatch) {
      if (writing) co_await written->receive();
      auto executor = co_await boost::asio::this_coro::executor;
      auto full = std::exchange(batch, std::make_shared<std::string>());
      filled = 0;
      boost::asio::co_spawn(executor, large_value_write_batch(sink, full, written), boost::asio::detached);
      writing = true;
    }
  }
  batch->resize(filled);
  if (writing) co_await written->receive();
  if (!refusal && !path) refusal = user_data::store_error_response(400, "存储编号无效");
  if (!refusal && total > kLargeValueLimit) refusal = user_data::store_error_response(413, "存储内容过大");
  std::optional<std::string> failure;
  if (!refusal) {
    bool is_text = true;
    std::function<void()> finish = large_value_step(*sink, [&] {
      sink->take(*batch);
      is_text = sink->is_text();
      if (is_text) failure = sink->commit();
    });
    co_await run_blocking(std::move(finish));
    if (sink->holds_replaced()) {
      // Freeing a large old value's blocks is slow (about 100 ms for 256 MiB
      // on ext4): done on the blocking pool while the reply goes out.
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, release_replaced_value(sink), boost::asio::detached);
    }
    if (is_text && !failure) failure = sink->failure();
    if (!is_text) refusal = user_data::store_error_response(400, "存储内容必须是文本");
  }
  if (refusal || failure) {
    std::function<void()> drop = [sink] { sink->drop(); };
    co_await run_blocking(std::move(drop));
  }
  if (refusal) co_return std::move(*refusal);
  if (failure) {
    co_return user_data::store_failure_reply(user_data::kStoreWriteFailed, "保存存储内容失败: " + *failure,
                                             user_data::kUserStateEngineHeader, user_data::kInprocJsonStore);
  }
  co_return large_value_ok();
}

Task<http::Response> put_large_value(AppStateHandle state, std::string id, std::string body) {
  http::Request req;
  req.method = "PUT";
  req.body_limit = SIZE_MAX;
  req.body = http::buffered_body(std::move(body));
  co_return co_await put_large_value(std::move(state), std::move(id), req);
}

Task<http::Response> get_large_value(AppStateHandle state, std::string id) {
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  ValueRead read;
  int err = 0;
  co_await run_blocking([&] {
    try {
      read = read_value_file(*path, &err);
    } catch (...) {
      read = ValueRead{};
      err = ENOMEM;
    }
  });
  if (!read.bytes && !read.file) {
    if (err == ENOENT) co_return large_value_no_store(user_data::store_error_response(404, "存储内容不存在"));
    co_return large_value_no_store(user_data::store_failure_reply(user_data::kStoreReadFailed,
                                                                  "读取存储内容失败: " + io_error_text(err),
                                                                  user_data::kUserStateEngineHeader,
                                                                  user_data::kInprocJsonStore));
  }
  http::Response res;
  if (read.bytes) res.body = std::move(*read.bytes);
  res.file = std::move(read.file);
  res.headers.set("content-type", "text/plain; charset=utf-8");
  co_return large_value_no_store(std::move(res));
}

Task<http::Response> delete_large_value(AppStateHandle state, std::string id) {
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  std::string failure;
  co_await run_blocking([&] {
    if (auto removed = remove_private_name(*path); !removed && removed.error().code != "not_found") {
      failure = removed.error().message;
    }
  });
  if (!failure.empty()) {
    co_return user_data::store_failure_reply(user_data::kStoreDeleteFailed, "删除存储内容失败: " + failure,
                                             user_data::kUserStateEngineHeader, user_data::kInprocJsonStore);
  }
  co_return large_value_ok();
}

}  // namespace orv::workspace
