#include "trading_date.hpp"

#include <gtest/gtest.h>

namespace cme {
namespace {

std::string show(std::optional<Date> d) { return d ? format_date_text(*d) : "none"; }

TEST(TradingDate, TextPattern) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2024-01-05", "2024-01-05"}, {"2025-9-1", "2025-09-01"},  {"2024-02-29", "2024-02-29"},
      {"2023-02-29", "none"},       {"2024-13-01", "none"},      {"2024-00-10", "none"},
      {"2024-01-32", "none"},       {"0001-01-01", "0001-01-01"}, {"12345-01-01", "none"},
      {"2024-01-05 ", "none"},      {" 2024-01-05", "none"},     {"+2024-01-05", "none"},
      {"2024/01/05", "none"},       {"2024-001-05", "none"},     {"", "none"},
      {"2024-1-", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(parse_date_text(c.text)), c.expected) << c.text;
}

TEST(TradingDate, EightDigitIntegers) {
  struct Case {
    std::int32_t value;
    const char* expected;
  };
  const Case cases[] = {
      {20240105, "2024-01-05"}, {20240230, "none"},  {-20240105, "none"}, {2024105, "2024-10-05"},
      {2024135, "none"},        {19000101, "1900-01-01"}, {29991231, "2999-12-31"}, {0, "none"},
      {202411, "none"}, {2024111, "2024-11-01"},
  };
  for (const Case& c : cases) {
    auto r = parse_yyyymmdd_date(c.value);
    EXPECT_EQ(r ? format_date_text(*r) : "none", c.expected) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().code, "derived_trading_date_invalid");
    }
  }
  EXPECT_EQ(date_to_yyyymmdd(*parse_date_text("2024-10-05")), 20241005);
}

}  // namespace
}  // namespace cme
