/*
 * Exercises dns_diagnostic mostly with replaced lookups, so that order, IPv6 details, failure
 * codes and the limit on concurrent lookups do not depend on a network. The localhost lookups go
 * through the system resolver. The permit count is shared by the whole process, so a test must let
 * its lookups finish before it ends.
 */
#include "backend/core/connection_evidence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace orv {
namespace {

TEST(DnsDiagnostic, ResolvesLocalhostWithoutPorts) {
  auto r = dns_diagnostic("localhost");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_FALSE(r->empty());
  for (const auto& a : *r) EXPECT_TRUE(a.ip == "127.0.0.1" || a.ip == "::1") << a.ip;
}

TEST(DnsDiagnostic, KeepsOrderAndTheFlowInformationAndScopeOfIpv6) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  v6.sin6_flowinfo = htonl(0x12345);
  v6.sin6_scope_id = 3;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  addrinfo second{};
  second.ai_family = AF_INET;
  second.ai_addrlen = sizeof v4;
  second.ai_addr = reinterpret_cast<sockaddr*>(&v4);
  addrinfo first{};
  first.ai_family = AF_INET6;
  first.ai_addrlen = sizeof v6;
  first.ai_addr = reinterpret_cast<sockaddr*>(&v6);
  // IPv6 is linked in front of IPv4, so a result sorted by family or address would show up in the
  // index checks below.
  first.ai_next = &second;
  // Hands out nodes that live on this test's stack; this works because dns_diagnostic does not
  // free the list of a replaced lookup.
  AddrInfoFn both = [&](const char*, const addrinfo*, addrinfo** out) {
    *out = &first;
    return 0;
  };
  auto r = dns_diagnostic("dual.example", both);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ip, "fe80::1");
  EXPECT_EQ((*r)[0].flowinfo, htonl(0x12345));
  EXPECT_EQ((*r)[0].scope_id, 3u);
  EXPECT_EQ((*r)[1].ip, "127.0.0.1");
  EXPECT_EQ((*r)[1].flowinfo, 0u);
}

TEST(DnsDiagnostic, FailuresCarryTheResolverCode) {
  AddrInfoFn no_name = [](const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; };
  auto r = dns_diagnostic("no-such-host.example", no_name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "system_dns_failure");
  ASSERT_TRUE(dns_failure_code(r.error()).has_value());
  EXPECT_EQ(*dns_failure_code(r.error()), EAI_NONAME);
  EXPECT_TRUE(dns_code_is_no_such_name(*dns_failure_code(r.error())));
  EXPECT_FALSE(dns_failure_code(Error{"connect_failed", "x"}).has_value());

  // The length 8 keeps the NUL and the four letters after it; without it the string would end at
  // "bad" and pass the check.
  auto nul = dns_diagnostic(std::string("bad\0name", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, "invalid_host");
}

TEST(DnsDiagnostic, ThirdConcurrentLookupIsRefusedAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int entered = 0;
  AddrInfoFn slow = [&](const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return EAI_AGAIN;
  };
  auto a = std::async(std::launch::async, [&] { return dns_diagnostic("a.example", slow); });
  auto b = std::async(std::launch::async, [&] { return dns_diagnostic("b.example", slow); });
  {
    std::unique_lock lock(m);
    // Both lookups must be inside, each holding a permit, before the third starts. Otherwise the
    // third could take a free permit and wait for a release that comes only after it returns.
    cv.wait(lock, [&] { return entered == 2; });
  }
  auto c = dns_diagnostic("c.example", slow);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().code, "dns_diagnostic_busy");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(*dns_failure_code(a.get().error()), EAI_AGAIN);
  EXPECT_EQ(*dns_failure_code(b.get().error()), EAI_AGAIN);
  // Permits are back once the system calls returned.
  EXPECT_TRUE(dns_diagnostic("localhost").has_value());
}

}  // namespace
}  // namespace orv
