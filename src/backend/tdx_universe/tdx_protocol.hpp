// The TDX quote-server protocol as this system speaks it, pure part: request
// frames (12-byte header), reply frames (16-byte header, optional zlib body),
// the bodies of the setup, security-count and security-list commands, and the
// decoding of one 37-byte security record into a TdxSecurityRow.
//
// All integers are little-endian. Every failure is an Error whose code is the
// step word ("tdx_response_prefix_invalid") and whose message is the full text
// ("tdx_response_prefix_invalid: [00, 01, 02, 03]"). The network side is
// tdx_client.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orv::tdx {

// A quote server: host name or numeric address, and TCP port.
struct TdxEndpoint {
  std::string host;
  std::uint16_t port = 7709;
};

// Market ids of the protocol.
enum class TdxMarket : std::uint16_t { sz = 0, sh = 1, bj = 2 };
// "SZ", "SH" or "BJ".
std::string_view tdx_market_text(TdxMarket market);

inline constexpr std::uint16_t kTdxSetupCommand = 0x000D;
inline constexpr std::uint16_t kTdxSecurityCountCommand = 0x044E;
inline constexpr std::uint16_t kTdxSecurityListCommand = 0x044D;
inline constexpr std::size_t kTdxMaxRequestBody = 65533;
inline constexpr std::size_t kTdxReplyHeaderSize = 16;
inline constexpr std::uint32_t kTdxReplyMagic = 7654321;
inline constexpr std::uint32_t kTdxPageSize = 1600;
inline constexpr std::size_t kTdxSetupReplyMinimum = 189;
inline constexpr std::size_t kTdxRecordSize = 37;

// One security of a list page, as the server sent it.
struct TdxSecurityRecord {
  std::array<std::uint8_t, kTdxRecordSize> bytes{};
};

// One decoded security.
struct TdxSecurityRow {
  std::string code;    // exactly six ASCII digits
  std::string name;    // decoded, trimmed; may be empty for non-stocks
  std::string market;  // "SZ", "SH" or "BJ"

  bool operator==(const TdxSecurityRow&) const = default;
};

// The header fields of a reply that the client reads.
struct TdxReplyHeader {
  std::uint32_t request_id = 0;
  std::uint16_t command = 0;
  std::uint16_t stored_length = 0;
  std::uint16_t plain_length = 0;
};

// "0x044d": the command as four lower-case hexadecimal digits.
std::string tdx_command_hex(std::uint16_t command);

// Header and body in one buffer. Refuses a body over 65,533 bytes
// ("tdx_request_too_large: {n}").
Result<std::vector<std::uint8_t>> encode_tdx_request(std::uint32_t request_id, std::uint16_t command,
                                                     std::span<const std::uint8_t> body);

// Reads the 16 header bytes; refuses a wrong magic
// ("tdx_response_prefix_invalid: [b1, cb, 74, 01]").
Result<TdxReplyHeader> decode_tdx_reply_header(std::span<const std::uint8_t, kTdxReplyHeaderSize> bytes);

// The body as the reply means it: the stored bytes when both lengths are
// equal, else the inflated zlib stream, which must give exactly the plain length.
Result<std::vector<std::uint8_t>> tdx_reply_body(const TdxReplyHeader& header, std::vector<std::uint8_t> stored);

// Request bodies: market and date (yyyymmdd); market, start, count 1,600, zero.
std::vector<std::uint8_t> security_count_body(TdxMarket market, std::uint32_t date);
std::vector<std::uint8_t> security_page_body(TdxMarket market, std::uint32_t start);

// Reply bodies: the u16 count; the records of a page (exactly 2 + 37 x n bytes).
Result<std::uint16_t> parse_security_count(std::span<const std::uint8_t> body);
Result<std::vector<TdxSecurityRecord>> parse_security_page(std::span<const std::uint8_t> body);

// The calendar date in UTC+8 of `now`, as the number yyyymmdd.
std::uint32_t china_date_number(std::chrono::system_clock::time_point now);

// Decodes a record listed under `market` ("SH", "SZ", "BJ"): a six-digit code,
// and a GBK name that stocks must have well formed and non-empty
// ("tdx_security_name_gbk_invalid: {code}", "tdx_security_name_empty: {code}").
// Other securities with a malformed name are named by their code. Pure.
Result<TdxSecurityRow> decode_security_record(const TdxSecurityRecord& record, std::string_view market);

// Builds a failure whose code is the text up to the first ':'.
std::unexpected<Error> tdx_fail(std::string text);

}  // namespace orv::tdx
