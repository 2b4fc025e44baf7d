#include "backend/tdx_universe/tdx_protocol.hpp"

#include <algorithm>
#include <cstdio>

#include <zlib.h>

#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/text_encoding.hpp"

namespace orv::tdx {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

std::unexpected<Error> tdx_fail(std::string text) {
  std::string code = text.substr(0, text.find(':'));
  return std::unexpected(Error{std::move(code), std::move(text)});
}

std::string_view tdx_market_text(TdxMarket market) {
  switch (market) {
    case TdxMarket::sz: return "SZ";
    case TdxMarket::sh: return "SH";
    case TdxMarket::bj: return "BJ";
  }
  return "";
}

std::string tdx_command_hex(std::uint16_t command) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", command);
  return buf;
}

Result<std::vector<std::uint8_t>> encode_tdx_request(std::uint32_t request_id, std::uint16_t command,
                                                     std::span<const std::uint8_t> body) {
  if (body.size() > kTdxMaxRequestBody) return tdx_fail("tdx_request_too_large: " + std::to_string(body.size()));
  std::vector<std::uint8_t> out;
  out.reserve(12 + body.size());
  out.push_back(0x0C);
  put_u32(out, request_id);
  out.push_back(0x01);
  auto length = static_cast<std::uint16_t>(body.size() + 2);
  put_u16(out, length);
  put_u16(out, length);
  put_u16(out, command);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<TdxReplyHeader> decode_tdx_reply_header(std::span<const std::uint8_t, kTdxReplyHeaderSize> bytes) {
  if (get_u32(bytes, 0) != kTdxReplyMagic) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%02x, %02x, %02x, %02x]", bytes[0], bytes[1], bytes[2], bytes[3]);
    return tdx_fail(std::string("tdx_response_prefix_invalid: ") + buf);
  }
  return TdxReplyHeader{get_u32(bytes, 5), get_u16(bytes, 10), get_u16(bytes, 12), get_u16(bytes, 14)};
}

Result<std::vector<std::uint8_t>> tdx_reply_body(const TdxReplyHeader& header, std::vector<std::uint8_t> stored) {
  if (header.stored_length == header.plain_length) return stored;
  // The body inflates into its announced length; what a stream holds beyond
  // that is only counted, in a scratch chunk, so the size error stays exact.
  std::vector<std::uint8_t> plain(header.plain_length);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return tdx_fail("tdx_response_decompress: zlib init");
  zs.next_in = stored.data();
  zs.avail_in = static_cast<uInt>(stored.size());
  zs.next_out = plain.data();
  zs.avail_out = static_cast<uInt>(plain.size());
  std::uint8_t scratch[16 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_out == 0) {
      zs.next_out = scratch;
      zs.avail_out = sizeof scratch;
    }
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream stops short
  }
  const std::uint64_t inflated = zs.total_out;
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return tdx_fail("tdx_response_decompress: " + (msg.empty() ? std::string("incomplete zlib stream") : msg));
  if (inflated != header.plain_length)
    return tdx_fail("tdx_response_decoded_size_mismatch: expected=" + std::to_string(header.plain_length) +
                    " actual=" + std::to_string(inflated));
  return plain;
}

std::vector<std::uint8_t> security_count_body(TdxMarket market, std::uint32_t date) {
  std::vector<std::uint8_t> out;
  put_u16(out, static_cast<std::uint16_t>(market));
  put_u32(out, date);
  return out;
}

std::vector<std::uint8_t> security_page_body(TdxMarket market, std::uint32_t start) {
  std::vector<std::uint8_t> out;
  put_u16(out, static_cast<std::uint16_t>(market));
  put_u32(out, start);
  put_u32(out, kTdxPageSize);
  put_u32(out, 0);
  return out;
}

Result<std::uint16_t> parse_security_count(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return tdx_fail("tdx_security_count_payload_too_short");
  return get_u16(body, 0);
}

Result<std::vector<TdxSecurityRecord>> parse_security_page(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return tdx_fail("tdx_security_list_payload_too_short");
  std::size_t n = get_u16(body, 0);
  std::size_t expected = 2 + kTdxRecordSize * n;
  if (body.size() != expected)
    return tdx_fail("tdx_security_list_payload_size_mismatch: expected=" + std::to_string(expected) +
                    " actual=" + std::to_string(body.size()));
  std::vector<TdxSecurityRecord> records(n);
  for (std::size_t i = 0; i < n; ++i)
    std::copy_n(body.begin() + 2 + i * kTdxRecordSize, kTdxRecordSize, records[i].bytes.begin());
  return records;
}

std::uint32_t china_date_number(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto day = floor<days>(now + hours(8));
  year_month_day ymd{day};
  return static_cast<std::uint32_t>(static_cast<int>(ymd.year()) * 10000 +
                                    static_cast<unsigned>(ymd.month()) * 100 + static_cast<unsigned>(ymd.day()));
}

Result<TdxSecurityRow> decode_security_record(const TdxSecurityRecord& record, std::string_view market) {
  std::string_view code_bytes(reinterpret_cast<const char*>(record.bytes.data()), 6);
  if (auto bad = text::first_invalid_utf8(code_bytes))
    return tdx_fail("tdx_security_code_utf8: invalid utf-8 sequence of 1 bytes from index " + std::to_string(*bad));
  std::string_view code = code_bytes;
  while (!code.empty() && code.front() == '\0') code.remove_prefix(1);
  while (!code.empty() && code.back() == '\0') code.remove_suffix(1);
  code = market::trim_white_space(code);
  bool digits = code.size() == 6;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return tdx_fail("tdx_security_code_invalid: " + std::string(code));

  std::span<const std::uint8_t> name_bytes(record.bytes.data() + 8, 16);
  std::size_t len = 0;
  while (len < name_bytes.size() && name_bytes[len] != 0) ++len;
  auto decoded = text::decode_gbk(name_bytes.first(len));
  std::string name(market::trim_white_space(decoded.utf8));

  TdxSecurityRow row{std::string(code), {}, std::string(market)};
  bool listed_market = market == "SH" || market == "SZ" || market == "BJ";
  if (listed_market && market::has_stock_code_prefix(market, code)) {
    if (decoded.malformed) return tdx_fail("tdx_security_name_gbk_invalid: " + row.code);
    if (name.empty()) return tdx_fail("tdx_security_name_empty: " + row.code);
    row.name = std::move(name);
  } else {
    row.name = decoded.malformed ? row.code : std::move(name);
  }
  return row;
}

}  // namespace orv::tdx
