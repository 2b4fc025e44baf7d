// Ed25519 signature verification (RFC 8032, pure Ed25519) through OpenSSL.
//
// Verification is cofactorless: the scalar half of the signature must be below
// the group order, and the point recomputed from key, message and scalar must
// encode to exactly the first 32 signature bytes. Decoding the key into a
// curve point is a separate check, so a bad key is told apart from a bad
// signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace cme {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when the 32 bytes decode as a compressed Edwards point (the point
// decoding that verification performs).
bool ed25519_public_key_decodes(const Ed25519PublicKey& key);
// True when `signature` is a valid signature of `message` under `key`. False
// for any failure, a key that does not decode included.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature);

}  // namespace cme
