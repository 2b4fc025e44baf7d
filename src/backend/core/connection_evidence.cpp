/*
 * Turns a system name lookup into numeric addresses or an error. A process-wide counter, taken
 * through Permit, bounds the lookups in progress. The resolver's return code travels inside the
 * error text: dns_diagnostic writes it and dns_failure_code parses it back, so the two must change
 * together.
 */
#include "backend/core/connection_evidence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

namespace orv {
namespace {

std::atomic<int>& lookups_running() {
  static std::atomic<int> running{0};
  return running;
}

constexpr int kMaxLookups = 2;

// Holds one lookup permit until the system call has returned.
class Permit {
 public:
  bool try_take() {
    int n = lookups_running().load();
    while (n < kMaxLookups) {
      // A failed exchange loads the current count into n, so the loop tests the limit again before
      // the next try; two threads cannot both take the last permit.
      if (lookups_running().compare_exchange_weak(n, n + 1)) {
        held_ = true;
        return true;
      }
    }
    return false;
  }
  ~Permit() {
    if (held_) lookups_running().fetch_sub(1);
  }

 private:
  bool held_ = false;
};

}  // namespace

std::optional<int> dns_failure_code(const Error& error) {
  if (error.code != kDnsFailureCode) return std::nullopt;
  const std::string prefix = "DnsFailure { code: ";
  if (!error.message.starts_with(prefix)) return std::nullopt;
  try {
    // stoi stops at the " }" after the digits; text without a number throws and ends as no code.
    return std::stoi(error.message.substr(prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

// EAI_NODATA: the name exists but has no address; to a caller that wants to
// connect it is as absent as a name that does not exist.
bool dns_code_is_no_such_name(int code) { return code == EAI_NONAME || code == EAI_NODATA; }

Result<std::vector<net::ResolvedAddress>> dns_diagnostic(const std::string& host, const AddrInfoFn& lookup) {
  // Taken before any other check, so a busy process answers busy even for a bad name. The
  // destructor gives the permit back on each return below.
  Permit permit;
  if (!permit.try_take()) return fail("dns_diagnostic_busy", "dns_diagnostic_busy");
  if (host.find('\0') != std::string::npos) return fail("invalid_host", "host name contains a NUL byte");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  int rc = lookup ? lookup(host.c_str(), &hints, &list) : ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(kDnsFailureCode, "DnsFailure { code: " + std::to_string(rc) + " }");
  std::vector<net::ResolvedAddress> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      out.push_back({text});
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      out.push_back({text, s6->sin6_flowinfo, s6->sin6_scope_id});
    }
  }
  if (list && !lookup) ::freeaddrinfo(list);  // a replaced lookup owns its list
  return out;
}

net::HostResolver diagnostic_resolver() {
  return [](const std::string& host) { return dns_diagnostic(host); };
}

}  // namespace orv
