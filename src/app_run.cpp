#include "app_run.hpp"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orv {
namespace {

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// An absolute http URL whose host is written exactly as 127.0.0.1.
bool loopback_http_url(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  auto u = boost::urls::parse_absolute_uri(v);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" && u->has_authority() && u->encoded_host() == "127.0.0.1";
}

}  // namespace

bool crash_trace_acceptance_check() {
  if (!env_is("ORVANTA_CRASH_TRACE_ACCEPTANCE", "1")) return false;
  if (!loopback_http_url("ORV_DATA_SERVER_URL")) return false;
  if (!loopback_http_url("ORVANTA_AUTH_SERVER_URL")) return false;
  const char* data = std::getenv("ORVANTA_APP_DATA_DIR");
  if (!data) return false;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(data, ec);
  if (ec) return false;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  tmp = std::filesystem::canonical(tmp, ec);
  if (ec) return false;
  if (dir.parent_path() != tmp) return false;
  std::string name = dir.filename().string();
  return name.size() >= 15 && name.starts_with("ov-crash-trace-");
}

void on_second_instance(shell::WindowShell& shell, const std::vector<std::string>&,
                        const std::string&) {
  if (!shell.has_window("main")) return;
  (void)shell.show("main");
  (void)shell.unminimize("main");
  (void)shell.focus("main");
}

}  // namespace orv
