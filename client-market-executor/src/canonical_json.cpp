#include "canonical_json.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "json_writer.hpp"

namespace cme {

std::string write_canonical_number(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return "0";
  std::string out;
  if (d < 0) out += '-';
  append_decimal(out, shortest_digits(d), {21, -6, false, true});
  return out;
}

void append_canonical_json(std::string& out, const JsonValue& v) {
  append_json(out, v, {write_canonical_number, true});
}

std::string write_canonical_json(const JsonValue& v) {
  std::string out;
  append_canonical_json(out, v);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_lower_hex_sha256(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace cme
