#include "update_platform/update_signature.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base64.hpp"
#include "ed25519.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "update_platform/update_manifest.hpp"

// The maker's update signing key (minisign public-key file, base64). A build
// for another signer replaces it with -DORV_DEFAULT_UPDATE_PUBKEY=...
#ifndef ORV_DEFAULT_UPDATE_PUBKEY
#define ORV_DEFAULT_UPDATE_PUBKEY                                                           \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjg4QkQ1QTgxMzYxQ0UxQwpSV1Fjem1F" \
  "VHFOV0xLQkd4MlVHS2UybFVSWkFmZGlUNkEwMkYwTTMzb2JEcnZkRlVwUGlDVkJKZgo=\n"
#endif

namespace orv::update {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kBadSignature = "The signature verification failed";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  cme::Ed25519PublicKey key{};
};

struct Signature {
  bool prehashed = false;
  KeyId id{};
  cme::Ed25519Signature signature{};
  std::string trusted_comment;
  cme::Ed25519Signature global{};
};

std::unexpected<Error> signature_refuse(std::string_view prefix, std::string_view why) {
  return fail(std::string(kSignatureInvalid), std::string(prefix) + std::string(why));
}

// Line `n` (from 0) without its line end (LF or CR LF), or nothing.
std::optional<std::string_view> line_at(std::string_view text, int n) {
  for (int i = 0; i < n; ++i) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    text.remove_prefix(lf + 1);
  }
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos && text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The base64 of one line, when it decodes to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> line_bytes(std::string_view text, int n, size_t size) {
  auto line = line_at(text, n);
  if (!line) return std::nullopt;
  auto bytes = cme::decode_base64_standard(*line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

std::expected<PublicKey, std::string_view> read_public_key(std::string_view file) {
  auto bytes = line_bytes(file, 1, 42);
  if (!bytes) return std::unexpected(kInvalidEncoding);
  const auto& b = *bytes;
  if (b[0] != 'E' || (b[1] != 'd' && b[1] != 'D')) return std::unexpected(kUnsupported);
  PublicKey pk;
  std::memcpy(pk.id.data(), b.data() + 2, 8);
  std::memcpy(pk.key.data(), b.data() + 10, 32);
  return pk;
}

std::expected<Signature, std::string_view> read_signature(std::string_view file) {
  auto sig = line_bytes(file, 1, 74);
  auto comment = line_at(file, 2);
  auto global = line_bytes(file, 3, 64);
  if (!sig || !comment || !global || !comment->starts_with(kTrustedPrefix)) return std::unexpected(kInvalidEncoding);
  const auto& b = *sig;
  if (b[0] != 'E' || (b[1] != 'd' && b[1] != 'D')) return std::unexpected(kUnsupported);
  Signature s;
  s.prehashed = b[1] == 'D';
  std::memcpy(s.id.data(), b.data() + 2, 8);
  std::memcpy(s.signature.data(), b.data() + 10, 64);
  s.trusted_comment = std::string(comment->substr(kTrustedPrefix.size()));
  std::memcpy(s.global.data(), global->data(), 64);
  return s;
}


// At a byte that starts no ASCII character: the sequence's width when it is
// well formed, else how many bytes make the ill-formed prefix (1 for a bad
// lead byte), or 0 when the text ends inside an unfinished sequence.
size_t sequence_length(std::string_view s, size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) width = 2;
  else if (c == 0xE0) width = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) width = 3;
  else if (c == 0xED) width = 3, hi = 0x9F;
  else if (c == 0xF0) width = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) width = 4;
  else if (c == 0xF4) width = 4, hi = 0x8F;
  else return 1;
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return k;
  }
  return width;  // the whole sequence is well formed
}

}  // namespace

std::optional<std::string> update_public_key_setting() {
  if (auto raw = env::get("ORVANTA_UPDATE_PUBKEY"); raw && is_valid_utf8(*raw)) {
    const std::string_view value = trim_unicode_white_space(*raw);
    if (!value.empty()) return std::string(value);
  }
  const std::string_view builtin = trim_unicode_white_space(ORV_DEFAULT_UPDATE_PUBKEY);
  if (builtin.empty()) return std::nullopt;
  return std::string(builtin);
}

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  auto bytes = cme::decode_base64_standard(trim_ascii_blank(text));
  if (!bytes) return std::unexpected(std::string("invalid base64 text (standard alphabet with padding expected)"));
  std::string out(bytes->begin(), bytes->end());
  size_t i = 0;
  while (i < out.size()) {
    const auto c = static_cast<std::uint8_t>(out[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t bad = sequence_length(out, i);
    if (bad == 0) return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
    if (bad == 1 || !is_valid_utf8(std::string_view(out).substr(i, bad))) {
      return std::unexpected("invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
                             std::to_string(i));
    }
    i += bad;
  }
  return out;
}

std::optional<std::string> update_digest(std::string_view algorithm, std::string_view bytes,
                                         const std::atomic<bool>* stop) {
  const EVP_MD* md = algorithm == "sha256" ? EVP_sha256() : algorithm == "blake2b512" ? EVP_blake2b512() : nullptr;
  if (md == nullptr) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  constexpr std::size_t kPiece = 4u << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    const std::string_view piece = bytes.substr(at, kPiece);
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return std::nullopt;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<void> update_signature_verify(std::string_view package, std::string_view signature_text,
                                     std::string_view public_key_text, const std::atomic<bool>* stop) {
  auto key_file = decode_base64_text(public_key_text);
  if (!key_file) return signature_refuse("更新公钥格式异常: ", key_file.error());
  auto key = read_public_key(*key_file);
  if (!key) return signature_refuse("更新公钥解析失败: ", key.error());
  auto sig_file = decode_base64_text(signature_text);
  if (!sig_file) return signature_refuse("更新包签名格式异常: ", sig_file.error());
  auto sig = read_signature(*sig_file);
  if (!sig) return signature_refuse("更新包签名解析失败: ", sig.error());

  if (sig->id != key->id) return signature_refuse("更新包签名校验失败: ", kOtherKey);
  std::optional<std::string> digest;
  if (sig->prehashed) {
    digest = update_digest("blake2b512", package, stop);
    if (!digest || digest->size() != 64) return signature_refuse("更新包签名校验失败: ", kBadSignature);
  }
  if (!cme::ed25519_verify(key->key, digest ? std::string_view(*digest) : package, sig->signature)) {
    return signature_refuse("更新包签名校验失败: ", kBadSignature);
  }
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_message += sig->trusted_comment;
  if (!cme::ed25519_verify(key->key, global_message, sig->global)) return signature_refuse("更新包签名校验失败: ", kBadSignature);
  return {};
}

}  // namespace orv::update
