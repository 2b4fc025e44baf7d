#include "desktop/main_window.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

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

TEST(LocaleLanguageTag, LocaleNamesToTagsWithThePagesLanguageOtherwise) {
  struct Case {
    const char* locale;
    const char* tag;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN"},
      {"en_US.UTF-8", "en-US"},
      {"de_DE@euro", "de-DE"},
      {"pt_br", "pt-BR"},
      {"EN_gb.ISO-8859-1", "en-GB"},
      {"es_419.UTF-8", "es-419"},
      {"ja", "ja"},
      {"fil_PH", "fil-PH"},
      {"sr_RS.UTF-8@latin", "sr-RS"},
      // No language a page can use: the page's own.
      {"C", "zh-CN"},
      {"C.UTF-8", "zh-CN"},
      {"POSIX", "zh-CN"},
      {"", "zh-CN"},
      {"english", "zh-CN"},
      {"e", "zh-CN"},
      {"en_USA", "zh-CN"},
      {"en_U1", "zh-CN"},
      {"en_", "zh-CN"},
      {"_US", "zh-CN"},
      {"en-US", "zh-CN"},
      {"zh_CN_x", "zh-CN"},
      {"1a_US", "zh-CN"},
  };
  for (const Case& c : cases) EXPECT_EQ(locale_language_tag(c.locale), c.tag) << c.locale;
}

TEST(LocaleLanguageTag, WebViewLanguageFollowsTheLocaleVariablesInTheirOrder) {
  test::ScopedEnv env;
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    const char* tag;
  } cases[] = {
      {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "fr-FR"},
      {"", "de_DE.UTF-8", "en_US.UTF-8", "de-DE"},
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
      {std::nullopt, std::nullopt, "C.UTF-8", "zh-CN"},
      {std::nullopt, std::nullopt, std::nullopt, "zh-CN"},
  };
  for (const Case& c : cases) {
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(web_view_language(), c.tag) << c.lang.value_or("(unset)");
  }
}

}  // namespace
}  // namespace orv
