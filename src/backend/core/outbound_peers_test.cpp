#include "backend/core/outbound_peers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/core/http_client.hpp"
#include "platform/environment.hpp"

namespace orv::outbound_peers {
namespace {

TEST(OutboundPeers, EveryEntryIsCompleteAndNamedOnce) {
  std::set<std::string_view> names;
  for (const OutboundPeer& peer : table()) {
    SCOPED_TRACE(std::string(peer.name));
    EXPECT_TRUE(names.insert(peer.name).second) << "named twice";
    EXPECT_EQ(find(peer.name), &peer);
    EXPECT_FALSE(peer.setting.empty());
    EXPECT_FALSE(peer.caller.empty());
    EXPECT_FALSE(peer.harness.empty());
    EXPECT_FALSE(peer.sites.empty());
    for (const CallSite& site : peer.sites) {
      EXPECT_TRUE(site.file.starts_with("src/")) << site.file;
      EXPECT_FALSE(site.function.empty()) << site.file;
    }
    // A peer of the curl client is bounded by its own limits: a total, or a
    // head and a whole-body limit. So is every peer with a limit between two
    // reads: a peer that drips under that limit is ended by nothing else.
    if (peer.transport == Transport::kCurl || peer.gap.count() > 0)
      EXPECT_TRUE(peer.total.count() > 0 || (peer.head.count() > 0 && peer.body.count() > 0)) << peer.name;
  }
  EXPECT_EQ(find("no_such_peer"), nullptr);
}

TEST(OutboundPeers, TheDeadlineCeilingIsASettingOfTheClientBuilder) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},     {"500", 500},          {"1", 1},
      {"600000", 600000},           {"600001", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt},
      {"5s", std::nullopt},         {" 50", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    env::ScopedOverride env({{"ORV_TEST_OUTBOUND_DEADLINE_MS", c.value}});
    const auto ceiling = deadline_ceiling();
    ASSERT_EQ(ceiling.has_value(), c.ms.has_value());
    EXPECT_EQ(fresh_client_builder().deadline_ceiling.count(), c.ms.value_or(0));
    if (ceiling) EXPECT_EQ(ceiling->count(), *c.ms);
  }
}

}  // namespace
}  // namespace orv::outbound_peers
