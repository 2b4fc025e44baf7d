#include "watch_pools.hpp"

#include <gtest/gtest.h>

namespace cme {
namespace {

TEST(WatchPoolsTest, NewStoreHoldsTheDefaultPool) {
  EXPECT_EQ(write_json(new_watch_pool_store("2026-01-05T09:30:00+08:00")),
            R"({"items":[{"created_at":"2026-01-05T09:30:00+08:00","entries":[],"id":"default","name":"今日观察",)"
            R"("updated_at":"2026-01-05T09:30:00+08:00"}],"schema_version":1,"workspace_id":"default"})");
}

}  // namespace
}  // namespace cme
