#include "platform/guarded_mutex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(GuardedMutexTest, AHolderThatFailsHalfWayLeavesTheStoreUnusable) {
  struct Case {
    const char* name;
    void (*holder)(GuardedMutex<int>&);
    bool poisoned;
  };
  const Case cases[] = {
      {"normal release", [](GuardedMutex<int>& m) { **m.lock() = 5; }, false},
      {"exception leaves the region",
       [](GuardedMutex<int>& m) {
         try {
           auto g = m.lock();
           **g = 5;
           throw std::runtime_error("half-way");
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"holder poisons explicitly",
       [](GuardedMutex<int>& m) {
         auto g = m.lock();
         g->poison();
       },
       true},
      {"exception thrown before locking",
       [](GuardedMutex<int>& m) {
         try {
           throw std::runtime_error("outside");
         } catch (const std::runtime_error&) {
           auto g = m.lock();  // locked and released during handling: fine
           **g = 5;
         }
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedMutex<int> m(1);
    c.holder(m);
    EXPECT_EQ(m.poisoned(), c.poisoned);
    auto again = m.lock();
    EXPECT_EQ(again.has_value(), !c.poisoned);
    if (again) EXPECT_EQ(**again, 5);
  }
  // A refused lock releases the mutex: the next attempt does not dead-lock.
  GuardedMutex<int> m;
  m.lock()->poison();
  EXPECT_FALSE(m.lock());
  EXPECT_FALSE(m.lock());
}

}  // namespace
}  // namespace orv
