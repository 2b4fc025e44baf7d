// Path parameters are percent-decoded to raw bytes, which need not be UTF-8.
// Whatever a local route answers for such a parameter must still be JSON
// when it says so: an echoed id is written as its lossy reading or refused.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/user_data/user_data_test_fixture.hpp"

namespace orv::user_data {
namespace {

using testing::StoreRoutesTest;

class PathParameterTextTest : public StoreRoutesTest {};

// Every local route with a parameter (the account service's and the compile
// service's routes are left out: they would go to the network), with each
// parameter "\xFF\"\n".
TEST_F(PathParameterTextTest, RepliesToAnIdThatIsNotUtf8AreJson) {
  // A signal id names its journal file as given (only '/', '\\' and NUL are
  // refused), so the signal routes look for this one under a name that no
  // table entry describes.
  data_files_.accept(data_.path() / "backtest" / "bt_\xFF\"\n.json");
  const char* const targets[] = {
      "/alerts/rules/%FF%22%0A",
      "/api/local/native-storage/adoptions/%FF%22%0A",
      "/api/local/native-storage/adoptions/%FF%22%0A/source",
      "/api/local/native-storage/refs/%FF%22%0A",
      "/api/local/pending-sync/%FF%22%0A/notes",
      "/api/local/pending-sync/anonymous/%FF%22%0A",
      "/api/local/profile-snapshots/%FF%22%0A",
      "/api/local/sync-baseline/%FF%22%0A/notes",
      "/api/sync/conflicts/%FF%22%0A",
      "/backtest/attachments/%FF%22%0A",
      "/backtest/batches/%FF%22%0A",
      "/backtest/signals/%FF%22%0A",
      "/backtest/signals/%FF%22%0A/flush",
      "/backtest/signals/%FF%22%0A/trades",
      "/backtest/signals/%FF%22%0A/trades/%FF%22%0A",
      "/market/exchange-logos/%FF%22%0A",
      "/market/watch-pools/%FF%22%0A",
      "/market/watch-pools/%FF%22%0A/members",
      "/market/watch-pools/%FF%22%0A/members/%FF%22%0A",
      "/signals/batches/%FF%22%0A",
      "/user/notes/%FF%22%0A",
      "/user_state/custom_indicators/%FF%22%0A",
      "/user_state/large_values/%FF%22%0A",
      "/waves/batches/%FF%22%0A",
      "/workspace/chart-tabs/%FF%22%0A",
      "/workspace/layouts/%FF%22%0A",
  };
  for (const char* target : targets) {
    for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      const auto reply = call(method, target, method == std::string("GET") || method == std::string("DELETE") ? "" : "{}");
      ASSERT_NE(reply.status, 0);
      const std::string* type = reply.header("content-type");
      if (type == nullptr || type->find("json") == std::string::npos || reply.body.empty()) continue;
      EXPECT_FALSE(nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) << reply.body;
    }
  }
}

}  // namespace
}  // namespace orv::user_data
