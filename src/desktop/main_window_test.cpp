#include "desktop/main_window.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(LocalTokenInitScript, ExactTextForMainAndWorkspaceWindows) {
  struct Case {
    std::string token, role;
    std::optional<std::string_view> id;
    std::string expected;
  };
  const std::string head =
      "(function(){if(window.top!==window||window.location.origin!==\"http://127.0.0.1:9001\")"
      "return;";
  auto def = [](const char* name, const std::string& value) {
    return std::string("Object.defineProperty(window,\"") + name + "\",{value:" + value +
           ",writable:false,configurable:false});";
  };
  const Case cases[] = {
      {"abc", "main", std::nullopt,
       head + def("__OV_LOCAL_HISTORY_TOKEN__", "\"abc\"") + def("__OV_INPROC_PORT__", "9001") +
           def("__OV_PYTHON_FALLBACK_PORT__", "9000") + def("__OV_WINDOW_ROLE__", "\"main\"") +
           def("__OV_WINDOW_ID__", "\"\"") + "})();"},
      {"t\"k\\", "workspace", "w</script>1",
       head + def("__OV_LOCAL_HISTORY_TOKEN__", "\"t\\\"k\\\\\"") +
           def("__OV_INPROC_PORT__", "9001") + def("__OV_PYTHON_FALLBACK_PORT__", "9000") +
           def("__OV_WINDOW_ROLE__", "\"workspace\"") +
           def("__OV_WINDOW_ID__", "\"w</script>1\"") + "})();"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_token_init_script("http://127.0.0.1:9001", c.token, 9001, 9000, c.role, c.id),
              c.expected);
  }
}

TEST(LocalTokenInitScript, InvalidBytesAndLineBreaksStayInsideTheLiteral) {
  std::string s = local_token_init_script("http://127.0.0.1:1", std::string("a\n\xff", 3), 1, 2,
                                          "main", std::nullopt);
  EXPECT_EQ(s.find('\n'), std::string::npos);
  EXPECT_NE(s.find("\"a\\n\xef\xbf\xbd\""), std::string::npos) << s;
}

}  // namespace
}  // namespace orv
