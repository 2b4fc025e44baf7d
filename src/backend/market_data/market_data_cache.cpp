#include "backend/market_data/market_data_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/environment.hpp"
#include "platform/json_text.hpp"

namespace orv::market {
namespace {

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> market_data_cache_path(const std::filesystem::path& root,
                                                            std::string_view file_name) {
  if (file_name == "market-fundamentals.json.gz") {
    auto path = env::get("ORV_MARKET_FUNDAMENTALS_PATH");
    if (path && !path->empty() && file_exists(*path)) return std::filesystem::path(*path);
  }
  auto p = root / "runtime" / "market_data_cache" / file_name;
  if (file_exists(p)) return p;
  return std::nullopt;
}

Result<std::string> read_gz_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(err == ENOENT ? "not_found" : "open_failed",
                "open " + path.string() + " failed: " + std::strerror(err));
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    ::close(fd);
    return fail("decode_failed", "decode " + path.string() + " failed: zlib init");
  }
  std::string out;
  std::vector<unsigned char> in(32 * 1024), chunk(32 * 1024);
  std::string error;
  bool ended = false;
  while (!ended && error.empty()) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      error = "unexpected end of file";
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - zs.avail_out);
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
      if (rc != Z_OK) {
        error = zs.msg ? zs.msg : "invalid gzip data";
        break;
      }
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  }
  inflateEnd(&zs);
  ::close(fd);
  if (!error.empty()) return fail("decode_failed", "decode " + path.string() + " failed: " + error);
  return out;
}

Result<nlohmann::json> read_gz_json_file(const std::filesystem::path& path) {
  auto bytes = read_gz_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  nlohmann::json value;
  if (auto parsed = parse_json_text(*bytes, value); !parsed.ok)
    return fail("parse_failed", "parse " + path.string() + " failed: " + parsed.error);
  return value;
}

std::string json_scalar_text(const nlohmann::json* value) {
  std::string text;
  if (value) {
    if (value->is_string()) text = value->get<std::string>();
    else if (value->is_boolean()) text = value->get<bool>() ? "true" : "false";
    else if (value->is_number()) text = value->dump();
  }
  std::erase(text, '\0');
  return std::string(trim_white_space(text));
}

std::string six_digit_code(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() > 6) digits.erase(0, digits.size() - 6);
  return digits;
}

}  // namespace orv::market
