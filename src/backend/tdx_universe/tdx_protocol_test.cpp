#include "backend/tdx_universe/tdx_protocol.hpp"

#include <gtest/gtest.h>

#include "support/allocation_hooks.hpp"
#include "support/fake_tdx_server.hpp"

namespace orv::tdx {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TdxProtocol, RequestFrameLayout) {
  const std::uint8_t body[] = {0x01, 0x00, 0x10, 0x20, 0x30, 0x40};
  auto frame = encode_tdx_request(0x04030201, kTdxSecurityCountCommand, body);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (Bytes{0x0C, 0x01, 0x02, 0x03, 0x04, 0x01, 0x08, 0x00, 0x08, 0x00, 0x4E, 0x04,
                           0x01, 0x00, 0x10, 0x20, 0x30, 0x40}));
  Bytes largest(65533), too_large(65534);
  EXPECT_TRUE(encode_tdx_request(1, 1, largest));
  EXPECT_EQ(encode_tdx_request(1, 1, too_large).error().message, "tdx_request_too_large: 65534");
  EXPECT_EQ(encode_tdx_request(1, 1, too_large).error().code, "tdx_request_too_large");

  EXPECT_EQ(security_count_body(TdxMarket::bj, 20260807), (Bytes{0x02, 0x00, 0xC7, 0x27, 0x35, 0x01}));
  EXPECT_EQ(security_page_body(TdxMarket::sh, 3200),
            (Bytes{0x01, 0x00, 0x80, 0x0C, 0, 0, 0x40, 0x06, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tdx_command_hex(0x044D), "0x044d");
  EXPECT_EQ(tdx_command_hex(0x000D), "0x000d");
}

TEST(TdxProtocol, ReplyHeaderAndBody) {
  const std::uint8_t plain_body[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto frame = test::FakeTdxServer::reply(9, 0x044E, plain_body, /*compress=*/false);
  std::array<std::uint8_t, 16> head{};
  std::copy_n(frame.begin(), 16, head.begin());
  auto header = decode_tdx_reply_header(head);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->request_id, 9u);
  EXPECT_EQ(header->command, 0x044E);
  EXPECT_EQ(header->stored_length, 10);
  EXPECT_EQ(header->plain_length, 10);

  head[0] = 0x00; head[1] = 0x11; head[2] = 0x22; head[3] = 0xAB;
  EXPECT_EQ(decode_tdx_reply_header(head).error().message, "tdx_response_prefix_invalid: [00, 11, 22, ab]");

  auto z = test::FakeTdxServer::zlib(plain_body);
  struct Case {
    const char* name;
    std::uint16_t stored, plain;
    Bytes bytes;
    std::string error;  // "" = gives plain_body (or the bytes verbatim when lengths are equal)
  } cases[] = {
      {"plain", 10, 10, Bytes(plain_body, plain_body + 10), ""},
      {"zlib", static_cast<std::uint16_t>(z.size()), 10, z, ""},
      {"zlib taken verbatim when lengths agree", static_cast<std::uint16_t>(z.size()),
       static_cast<std::uint16_t>(z.size()), z, ""},
      {"zlib too short for plain", static_cast<std::uint16_t>(z.size()), 11, z,
       "tdx_response_decoded_size_mismatch: expected=11 actual=10"},
      {"zlib too long for plain", static_cast<std::uint16_t>(z.size()), 3, z,
       "tdx_response_decoded_size_mismatch: expected=3 actual=10"},
      {"corrupt", 4, 10, Bytes{1, 2, 3, 4}, "tdx_response_decompress: "},
      {"truncated stream", static_cast<std::uint16_t>(z.size() - 2), 10, Bytes(z.begin(), z.end() - 2),
       "tdx_response_decompress: "},
  };
  for (const auto& c : cases) {
    auto body = tdx_reply_body(TdxReplyHeader{1, 1, c.stored, c.plain}, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().message;
      EXPECT_EQ(*body, c.stored == c.plain ? c.bytes : Bytes(plain_body, plain_body + 10)) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_TRUE(body.error().message.starts_with(c.error)) << c.name << ": " << body.error().message;
    }
  }
}

TEST(TdxProtocol, AnInflatedBodyNeverOutgrowsItsAnnouncedLength) {
  using Hooks = test::AllocationHooks;
  if (!Hooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  // 64 MiB of zeros fit the 16-bit stored length; the header announces 10 bytes.
  auto bomb = test::FakeTdxServer::zlib(Bytes(64u << 20, 0));
  ASSERT_LT(bomb.size(), 65536u);
  Hooks::largest_here = 0;
  Hooks::counting_here = true;
  auto body = tdx_reply_body(TdxReplyHeader{1, 1, static_cast<std::uint16_t>(bomb.size()), 10}, std::move(bomb));
  Hooks::counting_here = false;
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "tdx_response_decoded_size_mismatch: expected=10 actual=67108864");
  EXPECT_LT(Hooks::largest_here, std::size_t{1} << 20);
}

TEST(TdxProtocol, CountAndPageBodies) {
  EXPECT_EQ(*parse_security_count(Bytes{0x10, 0x27, 0xFF}), 10000);
  EXPECT_EQ(parse_security_count(Bytes{0x10}).error().message, "tdx_security_count_payload_too_short");
  EXPECT_EQ(parse_security_page(Bytes{0x00}).error().message, "tdx_security_list_payload_too_short");
  EXPECT_TRUE(parse_security_page(Bytes{0x00, 0x00})->empty());
  Bytes two{0x02, 0x00};
  for (int i = 0; i < 74; ++i) two.push_back(static_cast<std::uint8_t>(i));
  auto page = parse_security_page(two);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->at(1).bytes[0], 37);
  two.push_back(0);
  EXPECT_EQ(parse_security_page(two).error().message, "tdx_security_list_payload_size_mismatch: expected=76 actual=77");
}

TEST(TdxProtocol, ChinaDateNumber) {
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d, int h, int min) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
  };
  EXPECT_EQ(china_date_number(at(2026, 8, 6, 23, 30)), 20260807u);
  EXPECT_EQ(china_date_number(at(2026, 8, 7, 15, 59)), 20260807u);
  EXPECT_EQ(china_date_number(at(2026, 8, 7, 16, 0)), 20260808u);
  EXPECT_EQ(china_date_number(at(2026, 12, 31, 16, 0)), 20270101u);
}

TEST(TdxProtocol, DecodeSecurityRecord) {
  const std::string pufa = "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0";  // 浦发银行
  struct Case {
    const char* name;
    std::string code;
    std::string name_bytes;
    std::string market;
    std::string error;  // "" = decodes
    std::string row_name;
  } cases[] = {
      {"stock", "600000", pufa, "SH", "", "浦发银行"},
      {"padded name", "600000", "  " + pufa + " ", "SH", "", "浦发银行"},
      {"sixteen bytes, no NUL", "000001", pufa + pufa, "SZ", "", "浦发银行浦发银行"},
      {"name ends at NUL", "000001", pufa + std::string("\0\xFF", 2), "SZ", "", "浦发银行"},
      {"BJ stock", "920001", pufa, "BJ", "", "浦发银行"},
      {"stock without name", "600000", "", "SH", "tdx_security_name_empty: 600000", ""},
      {"stock with blank name", "600000", "   ", "SH", "tdx_security_name_empty: 600000", ""},
      {"stock with bad GBK", "600000", "\xFF\x41", "SH", "tdx_security_name_gbk_invalid: 600000", ""},
      {"index with bad GBK", "000300", "\xFF", "SH", "", "000300"},
      {"index without name", "000300", "", "SH", "", ""},
      {"other market keeps code as bad name", "600000", "\x81", "XX", "", "600000"},
      {"code with NULs around", std::string("\0" "60000", 6), pufa, "SH", "tdx_security_code_invalid: 60000", ""},
      {"five digits and NUL", std::string("60000\0", 6), pufa, "SH", "tdx_security_code_invalid: 60000", ""},
      {"letter", "60000A", pufa, "SH", "tdx_security_code_invalid: 60000A", ""},
      {"blank", " 60000", pufa, "SH", "tdx_security_code_invalid: 60000", ""},
      {"not utf-8", "6000\xFF" "0", pufa, "SH", "tdx_security_code_utf8: ", ""},
  };
  for (const auto& c : cases) {
    TdxSecurityRecord rec{test::fake_security_record(c.code, c.name_bytes)};
    auto row = decode_security_record(rec, c.market);
    if (c.error.empty()) {
      ASSERT_TRUE(row) << c.name << ": " << row.error().message;
      EXPECT_EQ(*row, (TdxSecurityRow{std::string(c.code), c.row_name, c.market})) << c.name;
    } else {
      ASSERT_FALSE(row) << c.name;
      EXPECT_TRUE(row.error().message.starts_with(c.error)) << c.name << ": " << row.error().message;
    }
  }
}

}  // namespace
}  // namespace orv::tdx
