/*
 * Serves exchange icons and security logos from cache folders on disk, with a remote source behind
 * each. An exchange icon request looks up its source, tries the cached file, and on a miss joins
 * or leads a shared download whose result is saved and handed to the waiting requests. The shared
 * state is a map of running downloads behind a mutex; each entry lives only as long as the request
 * that leads it. A security logo request tries the cached extensions in turn and then passes the
 * request to the sidecar. Replies with image bytes from either cache are built in one place, which
 * also adds the headers an SVG needs.
 */
#include "backend/market_data/market_logos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "backend/core/durable_file.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/async_mutex.hpp"
#include "platform/environment.hpp"
#include "platform/http_extract.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

#ifndef ORV_DEFAULT_EXCHANGE_ICON_URL_SH
// A build may define any of these five macros to change a default; the matching environment
// variable still wins at run time.
#define ORV_DEFAULT_EXCHANGE_ICON_URL_SH "https://www.sse.com.cn/apple-touch-icon.png"
#endif
#ifndef ORV_DEFAULT_EXCHANGE_ICON_URL_SZ
#define ORV_DEFAULT_EXCHANGE_ICON_URL_SZ "https://www.szse.cn/favicon.ico"
#endif
#ifndef ORV_DEFAULT_EXCHANGE_ICON_URL_BJ
#define ORV_DEFAULT_EXCHANGE_ICON_URL_BJ "https://www.bse.cn/images/logo.jpg"
#endif
#ifndef ORV_DEFAULT_EXCHANGE_ICON_URL_ZZ
#define ORV_DEFAULT_EXCHANGE_ICON_URL_ZZ "https://www.csindex.com.cn/favicon.ico"
#endif
#ifndef ORV_DEFAULT_EXCHANGE_ICON_URL_GZ
#define ORV_DEFAULT_EXCHANGE_ICON_URL_GZ "https://www.cnindex.com.cn/favicon.ico"
#endif

namespace orv::market {
namespace {

namespace fs = std::filesystem;

struct IconDefault {
  std::string_view key;
  const char* url;
};

// The key and extension together form the cache file name, such as SH.png, so changing an
// extension leaves icons already saved under the old name unread. Each key also needs a row in
// kIconDefaults, or its URL is empty when the setting is unset.
constexpr ExchangeIconSource kIconSources[] = {
    {"SH", ".png", "image/png", "ORV_EXCHANGE_ICON_URL_SH"},
    {"SZ", ".ico", "image/x-icon", "ORV_EXCHANGE_ICON_URL_SZ"},
    {"BJ", ".jpg", "image/jpeg", "ORV_EXCHANGE_ICON_URL_BJ"},
    {"ZZ", ".ico", "image/x-icon", "ORV_EXCHANGE_ICON_URL_ZZ"},
    {"GZ", ".ico", "image/x-icon", "ORV_EXCHANGE_ICON_URL_GZ"},
};
constexpr IconDefault kIconDefaults[] = {
    {"SH", ORV_DEFAULT_EXCHANGE_ICON_URL_SH}, {"SZ", ORV_DEFAULT_EXCHANGE_ICON_URL_SZ},
    {"BJ", ORV_DEFAULT_EXCHANGE_ICON_URL_BJ}, {"ZZ", ORV_DEFAULT_EXCHANGE_ICON_URL_ZZ},
    {"GZ", ORV_DEFAULT_EXCHANGE_ICON_URL_GZ},
};

// The order is the preference: when several files exist for one symbol, the first that is readable
// and not empty is served.
constexpr std::string_view kLogoExtensions[] = {".svg", ".png", ".jpg", ".jpeg", ".webp"};

// Tells apart the temporary files of saves within one process; the process id in the name does so
// between processes.
std::atomic<std::uint64_t> g_icon_temp_counter{0};

// Turns any read error into "no file", so callers treat an unreadable logo as a cache miss.
std::optional<std::string> read_logo_file(const fs::path& path) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string_view logo_content_type(std::string_view extension) {
  if (extension == ".svg") return "image/svg+xml";
  if (extension == ".png") return "image/png";
  if (extension == ".webp") return "image/webp";
  // Covers both .jpg and .jpeg, the two entries of kLogoExtensions without a branch of their own.
  return "image/jpeg";
}

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Downloads the icon; the bytes, or nothing for any failure of the source.
std::optional<std::string> download_icon(const std::shared_ptr<net::HttpClient>& client, const std::string& url) {
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back({"user-agent", "Mozilla/5.0 Orvanta/1.0"});
  req.total_timeout = std::chrono::seconds(8);
  // Stays 0 if no response head arrives, which the range check below then rejects.
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
  bool too_long = false;
  net::ResponseSink sink;
  sink.on_head = [&](int s, std::string_view, const std::vector<net::Header>& headers) {
    status = s;
    for (const auto& h : headers)
      if (http::iequals(h.name, "content-type")) {
        content_type = h.value;
        break;
      }
    return s >= 200 && s <= 299;  // a refusal's body is never waited for
  };
  sink.on_data = [&](std::string_view chunk) {
    // Checked before appending, so the body never grows past the limit: exactly 524288 bytes are
    // accepted, and a chunk that would reach 524289 ends the transfer.
    if (body.size() + chunk.size() > kExchangeIconMaxBytes) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client->send_streaming(req, sink);
  // The flag and the status are tested beside `sent`, so a transfer that the sink itself stopped
  // is rejected whatever send_streaming reports for it.
  if (!sent || too_long || status < 200 || status > 299) return std::nullopt;
  if (!content_type || !printable_ascii(*content_type)) return std::nullopt;
  // Media types ignore case, so "Image/PNG" must pass as well.
  std::string lower = ascii_lower(*content_type);
  if (!lower.starts_with("image/")) return std::nullopt;
  if (body.empty()) return std::nullopt;
  return body;
}

// Saves the icon through a uniquely named temporary file; errors are ignored.
void save_icon(const fs::path& folder, const ExchangeIconSource& source, const std::string& bytes) {
  std::error_code ec;
  (void)create_private_dirs(folder);
  // The result of creating the folder is ignored above; whether a directory is there now is what
  // decides.
  if (!fs::is_directory(folder, ec)) return;
  const std::string name = std::string(source.key) + std::string(source.extension);
  const std::string temp_stem = std::string(source.key) + "." + std::string(source.extension.substr(1)) + ".";
  // Earlier versions named the temporary without the process id.
  (void)remove_stale_temporaries(folder, temp_stem + "{n}.tmp");
  (void)remove_stale_temporaries(folder, temp_stem + "{pid}.{n}.tmp");
  const std::uint64_t n = g_icon_temp_counter.fetch_add(1);
  const fs::path temp = folder / (temp_stem + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
  if (!write_new_private_file(temp, bytes, false)) return;
  // The icon gets its final name only once it is completely written, so a reader does not pick up
  // a partial file under that name. If the rename fails, the temporary is removed.
  if (!rename_private_name(temp, folder / name)) (void)remove_private_name(temp);
}

http::Response logo_reply(std::string bytes, std::string_view content_type, std::string_view cache_control) {
  http::Response reply;
  reply.status = 200;
  reply.headers.add("content-type", std::string(content_type));
  reply.headers.add("cache-control", std::string(cache_control));
  // The size must be taken before the bytes are moved into the body below.
  reply.headers.add("content-length", std::to_string(bytes.size()));
  if (content_type == "image/svg+xml") {
    // A downloaded SVG served from the service's own origin could run script
    // when opened as a page.
    reply.headers.add("content-security-policy", "sandbox");
    reply.headers.add("x-content-type-options", "nosniff");
  }
  reply.body = std::move(bytes);
  return reply;
}

// One download per icon at a time: a request that finds a download of the
// same icon (cache file and URL) under way waits for its result instead.
struct IconFlight {
  AsyncMutex done;  // held by the leader until `icon` is set
  // Written by the leader while it holds `done` and read by followers only after they lock it, so
  // the field needs no lock of its own.
  std::optional<std::string> icon;
};

// Guards the map only and is released before any wait or download.
std::mutex g_icon_flights_mutex;
std::map<std::string, std::shared_ptr<IconFlight>> g_icon_flights;

// Joins the flight of `key`, or starts it (then this request leads it). A
// leader that ends without finish() (a dropped request) leaves the result
// empty, so its followers answer 502 like a failed download.
class IconFlightLead {
 public:
  explicit IconFlightLead(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(g_icon_flights_mutex);
    // A new key gets a null slot here, which is how the first request is told from those that
    // join.
    auto& slot = g_icon_flights[key_];
    if (slot) {
      flight_ = slot;
      return;
    }
    slot = flight_ = std::make_shared<IconFlight>();
    // Nobody else can see the new flight until the map's mutex is released, so this lock is free
    // and is taken before a follower can wait on it.
    held_ = flight_->done.try_lock();
  }
  // Only the leader erases the entry. This body runs before the members are destroyed, so the key
  // leaves the map first and `held_` unlocks `done` afterwards. A request arriving in between
  // starts a new flight instead of joining a finished one.
  ~IconFlightLead() {
    if (!held_) return;
    std::lock_guard lock(g_icon_flights_mutex);
    g_icon_flights.erase(key_);
  }
  IconFlightLead(const IconFlightLead&) = delete;
  IconFlightLead& operator=(const IconFlightLead&) = delete;

  bool leads() const { return held_.has_value(); }
  // The leader's result, handed to the followers as the lead ends.
  void finish(const std::optional<std::string>& icon) { flight_->icon = icon; }
  // Waits until the leader has finished; its result.
  Task<std::optional<std::string>> follow() {
    // The local copy keeps the flight alive while waiting and, being declared before the guard,
    // outlives the unlock.
    auto flight = flight_;
    auto guard = co_await flight->done.lock();
    co_return flight->icon;
  }

 private:
  std::string key_;
  std::shared_ptr<IconFlight> flight_;
  // Must stay declared after `flight_`: members are destroyed in reverse order, so the lock is
  // released while the mutex inside the flight still exists. It also marks the leader, being empty
  // in followers.
  std::optional<AsyncLockGuard> held_;
};

}  // namespace

const ExchangeIconSource* exchange_icon_source(std::string_view param) {
  // Trimming and upper-casing let " sh " find the "SH" entry.
  std::string key = ascii_upper(trim_white_space(param));
  for (const ExchangeIconSource& s : kIconSources)
    if (s.key == key) return &s;
  return nullptr;
}

std::string exchange_icon_url(const ExchangeIconSource& source) {
  if (auto v = env::get(source.url_setting)) {
    std::string_view t = trim_white_space(*v);
    // A setting that holds only blanks counts as unset and falls through to the default.
    if (!t.empty()) return std::string(t);
  }
  for (const IconDefault& d : kIconDefaults)
    if (d.key == source.key) return d.url;
  return {};
}

http::Response exchange_logo_response(std::string bytes, std::string_view content_type) {
  return logo_reply(std::move(bytes), content_type, "public, max-age=2592000, immutable");
}

Task<http::Response> exchange_logo_handler(AppState& state, const std::string& param) {
  const ExchangeIconSource* source = exchange_icon_source(param);
  if (!source) co_return http::empty_response(404);
  const fs::path folder = state.runtime.app_data_dir / "runtime" / "exchange_logo_cache";
  const fs::path cached = folder / (std::string(source->key) + std::string(source->extension));
  std::optional<std::string> icon;
  co_await run_blocking([&] {
    auto bytes = read_logo_file(cached);
    // An empty cache file counts as a miss, so it is downloaded again and replaced.
    if (bytes && !bytes->empty()) icon = std::move(bytes);
  });
  if (!icon) {
    const std::string url = exchange_icon_url(*source);
    // The URL is part of the key, so a request made after the setting changed does not receive an
    // icon fetched from the former address.
    IconFlightLead lead(cached.string() + '\n' + url);
    if (lead.leads()) {
      co_await run_outbound([&] { icon = download_icon(shared_http_client(*state.backend_client), url); });
      // Saving comes before the lead ends, so when the save succeeds, a request that checks the
      // cache after the flight is gone finds the file.
      if (icon) co_await run_blocking([&] { save_icon(folder, *source, *icon); });
      lead.finish(icon);
    } else {
      icon = co_await lead.follow();
    }
  }
  if (!icon) co_return http::empty_response(502);
  co_return exchange_logo_response(std::move(*icon), source->content_type);
}

std::expected<StockLogoQuery, http::Response> read_stock_logo_query(std::string_view raw_query) {
  static constexpr std::string_view kKeys[] = {"cache_only"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  StockLogoQuery q;
  // Index 0 is the position of "cache_only" in kKeys.
  if ((*fields)[0]) {
    auto n = http::parse_query_unsigned(*(*fields)[0]);
    // The bound keeps the cast below from wrapping: 256 would become 0.
    if (!n || *n > 255) return std::unexpected(http::query_rejection("cache_only: invalid digit found in string"));
    q.cache_only = static_cast<std::uint8_t>(*n);
  }
  return q;
}

// Dropping the other characters can turn a longer parameter into a six-character symbol: "600-000"
// becomes "600000", while "sh600000" becomes the eight-character "SH600000".
std::string clean_logo_symbol(std::string_view param) {
  std::string out;
  for (char c : param) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

Task<http::Response> stock_logo_handler(AppState& state, const std::string& param, StockLogoQuery query) {
  const std::string symbol = clean_logo_symbol(param);
  if (symbol.size() == 6) {
    for (std::string_view ext : kLogoExtensions) {
      auto path = runtime_cache_file(state.runtime.app_data_dir, "stock_logo_cache", symbol + std::string(ext));
      if (!path) continue;
      auto bytes = read_logo_file(*path);
      if (!bytes || bytes->empty()) continue;
      co_return logo_reply(std::move(*bytes), logo_content_type(ext), "public, max-age=604800");
    }
  }
  // Only the value 1 stops here; 0, the values 2 to 255 and an absent field go on to the sidecar.
  if (query.cache_only == 1) co_return http::empty_response(404);
  // A symbol of another length is not used; the raw parameter is encoded instead, so a slash in it
  // becomes %2F and stays within one path segment.
  const std::string segment = symbol.size() == 6 ? symbol : percent_encode_component(param);
  co_return co_await proxy_sidecar_get(state, "/market/logos/" + segment);
}

}  // namespace orv::market
