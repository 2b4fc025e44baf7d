// Minisign verification of update packages, and the update public key setting.
//
// A public key text is the base64 of a whole minisign public-key file (a
// comment line, then the key line: base64 of "Ed", the 8-byte key id and the
// 32-byte Ed25519 key). A signature text is the base64 of a whole signature
// file: a comment line, the signature line (base64 of "Ed" or "ED", the key id
// and 64 signature bytes), "trusted comment: ..." and the global signature
// line (base64 of 64 bytes). "Ed" signs the package itself, "ED" its
// BLAKE2b-512 digest; the global signature covers signature || trusted comment.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv::update {

// Error code of every verification failure; the message is the page's text.
inline constexpr std::string_view kSignatureInvalid = "update_signature_invalid";

// ORVANTA_UPDATE_PUBKEY trimmed of white space, when set, valid UTF-8 and not
// blank; else the built-in key trimmed; nothing only when that is empty too.
std::optional<std::string> update_public_key_setting();

// Takes a text; trims ASCII blanks, decodes it as standard padded base64 and reads the
// bytes as UTF-8. Returns the decoded text, or the first problem's
// description ("invalid utf-8 sequence of {n} bytes from index {i}",
// "incomplete utf-8 byte sequence from index {i}", or the base64 fault).
std::expected<std::string, std::string> decode_base64_text(std::string_view text);

// The digest of `bytes` by `algorithm` ("sha256" or "blake2b512") as raw
// bytes, taken 4 MiB at a time; nothing when `stop` (when given) is set
// between two pieces, so that a quit need not wait for a large package.
std::optional<std::string> update_digest(std::string_view algorithm, std::string_view bytes,
                                         const std::atomic<bool>* stop = nullptr);

// Takes the package bytes, the signature text and the public key text.
// Succeeds when the signature was made by that key over the package (either
// mode) and its trusted comment is intact; otherwise fails with one of
// "更新公钥格式异常: {}", "更新公钥解析失败: {}", "更新包签名格式异常: {}",
// "更新包签名解析失败: {}", "更新包签名校验失败: {}". Pure computation.
// A set `stop` ends the digest of a prehashed package early (a failure).
Result<void> update_signature_verify(std::string_view package, std::string_view signature_text,
                                     std::string_view public_key_text, const std::atomic<bool>* stop = nullptr);

}  // namespace orv::update
