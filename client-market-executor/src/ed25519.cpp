#include "ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace cme {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

bool ed25519_public_key_decodes(const Ed25519PublicKey& key) {
  // y is the low 255 bits (little-endian) and must be below p = 2^255 - 19;
  // the point exists when x^2 = (y^2 - 1) / (d y^2 + 1) is a square mod p
  // (Euler's criterion), and x = 0 only with the sign bit clear.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  std::array<std::uint8_t, 32> le = key;
  le[31] &= 0x7F;
  Bn p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), w = bn(), e = bn(), t = bn(), one = bn();
  if (!ctx || !p || !y || !d || !u || !v || !w || !e || !t || !one) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(le.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // y must be below p
  // d = -121665 / 121666
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());                // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());     // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());     // d y^2 + 1 (never 0)
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) return (key[31] & 0x80) == 0;  // x = 0 has no negative form
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message, const Ed25519Signature& signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  if (md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace cme
