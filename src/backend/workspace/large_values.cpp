#include "backend/workspace/large_values.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/state_file_writer.hpp"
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

Task<http::Response> put_large_value(AppStateHandle state, std::string id, std::string body) {
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  if (body.size() > kLargeValueLimit) co_return user_data::store_error_response(413, "存储内容过大");
  if (!is_valid_utf8(body)) co_return user_data::store_error_response(400, "存储内容必须是文本");
  std::optional<std::string> failure;
  co_await run_blocking([&] {
    try {
      if (auto e = write_state_file_atomically(*path, body, "large_value")) failure = e->text;
    } catch (const std::exception& e) {
      failure = std::string("large value task failed: ") + e.what();
    } catch (...) {
      failure = std::string("large value task failed");
    }
  });
  if (failure) co_return user_data::store_error_response(500, "保存存储内容失败: " + *failure);
  co_return large_value_ok();
}

Task<http::Response> get_large_value(AppStateHandle state, std::string id) {
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  std::optional<std::string> bytes;
  int err = 0;
  co_await run_blocking([&] {
    try {
      bytes = user_data::read_whole_file(*path, &err);
    } catch (...) {
      bytes.reset();
      err = ENOMEM;
    }
  });
  if (!bytes) {
    if (err == ENOENT) co_return large_value_no_store(user_data::store_error_response(404, "存储内容不存在"));
    co_return large_value_no_store(user_data::store_error_response(500, "读取存储内容失败: " + io_error_text(err)));
  }
  http::Response res;
  res.body = std::move(*bytes);
  res.headers.set("content-type", "text/plain; charset=utf-8");
  co_return large_value_no_store(std::move(res));
}

Task<http::Response> delete_large_value(AppStateHandle state, std::string id) {
  auto path = large_value_path(state->runtime.app_data_dir, id);
  if (!path) co_return user_data::store_error_response(400, "存储编号无效");
  int err = 0;
  co_await run_blocking([&] {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) err = errno;
  });
  if (err != 0) co_return user_data::store_error_response(500, "删除存储内容失败: " + io_error_text(err));
  co_return large_value_ok();
}

}  // namespace orv::workspace
