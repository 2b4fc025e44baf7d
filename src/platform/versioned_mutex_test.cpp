#include "platform/versioned_mutex.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(VersionedGuardedMutexTest, EveryWritingHolderLeavesANewStampReadersNone) {
  struct Case {
    const char* name;
    void (*holder)(VersionedGuardedMutex<int>&);
    bool new_stamp;
    bool poisoned;
  };
  const Case cases[] = {
      {"read", [](VersionedGuardedMutex<int>& m) { (void)**m.read(); }, false, false},
      {"write", [](VersionedGuardedMutex<int>& m) { **m.lock() = 5; }, true, false},
      {"lock without a write", [](VersionedGuardedMutex<int>& m) { (void)m.lock(); }, true, false},
      {"holder poisons", [](VersionedGuardedMutex<int>& m) { m.lock()->poison(); }, true, true},
      {"exception leaves the region",
       [](VersionedGuardedMutex<int>& m) {
         try {
           auto g = m.lock();
           **g = 5;
           throw std::runtime_error("half-way");
         } catch (const std::runtime_error&) {
         }
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionedGuardedMutex<int> m(1);
    const uint64_t before = m.version();
    EXPECT_NE(before, 0u);
    EXPECT_EQ(m.read()->version(), before);
    c.holder(m);
    EXPECT_EQ(m.version() != before, c.new_stamp);
    EXPECT_EQ(m.poisoned(), c.poisoned);
    EXPECT_EQ(m.read().has_value(), !c.poisoned);
    EXPECT_EQ(m.lock().has_value(), !c.poisoned);
  }
}

TEST(VersionedGuardedMutexTest, StampsAreNeverSharedOrReused) {
  std::vector<uint64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    VersionedGuardedMutex<int> m;  // likely the same address every time
    stamps.push_back(m.version());
    for (int j = 0; j < 3; ++j) {
      **m.lock() = j;
      stamps.push_back(m.version());
    }
  }
  // Writers on several threads: every release takes a stamp of its own.
  VersionedGuardedMutex<int> shared;
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&shared, &s] {
      for (int i = 0; i < 1000; ++i) {
        auto g = shared.lock();
        ++**g;
        s.push_back(shared.version());  // the stamp the previous holder left
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**shared.read(), 4000);
  for (auto& s : seen) stamps.insert(stamps.end(), s.begin(), s.end());
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
}

}  // namespace
}  // namespace orv
