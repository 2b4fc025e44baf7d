/*
 * Groups requests under a bounded set of route keys and adds up their counts, errors and latency.
 * The layer builds the key, times the inner handler and calls record; a consumer empties the table
 * with take and can hand the rows back through merge_back. The table methods work under one lock,
 * so the layer and the consumer may run at the same time.
 */
#include "backend/core/route_stats.hpp"

namespace orv {

namespace {
constexpr std::size_t kMaxSegments = 6;

bool has_digit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}
}  // namespace

std::string normalize_route_segment(std::string_view segment) {
  bool all_digits = !segment.empty();
  for (char c : segment) all_digits = all_digits && c >= '0' && c <= '9';
  // Tested before the length, so a number of 30 digits is :n and not :x.
  if (all_digits) return ":n";
  if (segment.size() > 24) return ":x";
  // For example, abc123def becomes :x, while abc12345 (8 bytes) and preferences (no digit) stay as
  // they are.
  if (segment.size() >= 9 && has_digit(segment)) return ":x";
  return std::string(segment);
}

std::string route_stats_key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  std::size_t kept = 0;
  std::size_t start = 0;
  // Empty pieces are skipped and do not count towards the six, so /a//b/ gives /a/b.
  while (start <= path.size() && kept < kMaxSegments) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) {
      key += '/';
      key += normalize_route_segment(piece);
      ++kept;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (kept == 0) key += '/';
  return key;
}

double elapsed_ms(std::chrono::steady_clock::time_point start,
                  std::chrono::steady_clock::time_point end) {
  if (end < start) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  auto secs = ns / 1'000'000'000;
  auto rest = ns % 1'000'000'000;
  return static_cast<double>(secs) * 1000.0 + static_cast<double>(rest) / 1'000'000.0;
}

void RouteStatsTable::record(const std::string& key, unsigned status, double elapsed) {
  auto guard = table_.lock();
  if (!guard) return;
  RouteStatsMap& map = **guard;
  auto it = map.find(key);
  if (it == map.end()) {
    // The conditional makes a temporary string, which the reference keeps alive for the insert.
    // With 128 rows held, the first new key creates the overflow row as number 129, and later ones
    // find it again.
    const std::string& slot =
        map.size() >= kRouteStatsMaxKeys ? std::string(kRouteStatsOverflowKey) : key;
    it = map.try_emplace(slot).first;
  }
  RouteStat& s = it->second;
  s.count += 1;
  if (status >= 400) s.errors += 1;
  if (elapsed > kRouteSlowMs) s.slow += 1;
  s.total_ms += elapsed;
  if (elapsed > s.max_ms) s.max_ms = elapsed;
}

RouteStatsMap RouteStatsTable::take() {
  auto guard = table_.lock();
  if (!guard) return {};
  RouteStatsMap out;
  // Swapping keeps the lock short, because no row is copied.
  out.swap(**guard);
  return out;
}

void RouteStatsTable::merge_back(const RouteStatsMap& rows) {
  auto guard = table_.lock();
  if (!guard) return;
  RouteStatsMap& map = **guard;
  for (const auto& [key, row] : rows) {
    // Rows recorded since the take are kept and added to.
    auto it = map.find(key);
    if (it == map.end()) {
      const std::string& slot =
          map.size() >= kRouteStatsMaxKeys ? std::string(kRouteStatsOverflowKey) : key;
      it = map.try_emplace(slot).first;
    }
    RouteStat& s = it->second;
    s.count += row.count;
    s.errors += row.errors;
    s.slow += row.slow;
    s.total_ms += row.total_ms;
    if (row.max_ms > s.max_ms) s.max_ms = row.max_ms;
  }
}

RouteStatsMap RouteStatsTable::snapshot() {
  auto guard = table_.lock();
  if (!guard) return {};
  return **guard;
}

RouteStatsTable& route_stats_table() {
  static RouteStatsTable* table = new RouteStatsTable();  // lives for the process
  return *table;
}

http::Layer route_stats_layer(RouteStatsTable& table) {
  return [&table](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    // Built before the inner handler runs, since that handler gets a mutable request and could
    // change it.
    std::string key = route_stats_key(req.method, req.path());
    auto start = std::chrono::steady_clock::now();
    http::Response res = co_await next(req);
    // Reached only when the handler returns; one that throws leaves no record.
    table.record(key, res.status, elapsed_ms(start, std::chrono::steady_clock::now()));
    co_return res;
  };
}

}  // namespace orv
