/*
 * Writes JSON text from parsed or built values, and either keeps it or turns it into a SHA-256
 * digest as it grows. In digest mode a TextOut hashes and empties its buffer along the way, and
 * finish_hex hashes the rest. append_json_ref writes a parsed value to a plain string in either
 * style, while append_canonical_value walks a built value into a TextOut. Both recurse and share
 * the number writers.
 */
#include "json_text_out.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "canonical_json.hpp"
#include "json_value.hpp"

namespace cme {

struct TextOut::Hash {
  EVP_MD_CTX* ctx = nullptr;
  ~Hash() { EVP_MD_CTX_free(ctx); }
};

TextOut::TextOut(bool digest) : digest_(digest) {
  if (digest_) {
    hash_ = std::make_unique<Hash>();
    hash_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(hash_->ctx, EVP_sha256(), nullptr);
    // A spill comes at 65536 bytes and 69632 are reserved, so a piece of up to 4096 bytes added
    // just below the limit needs no reallocation.
    buf_.reserve(kSpill + 4096);
  }
}

// Defaulted here because unique_ptr can only delete Hash where its definition is known.
TextOut::~TextOut() = default;

// Needs digest mode, since hash_ is null otherwise; both callers check digest_. Where the text is
// cut between calls does not change the digest.
void TextOut::feed() {
  EVP_DigestUpdate(hash_->ctx, buf_.data(), buf_.size());
  buf_.clear();
}

std::string TextOut::finish_hex() {
  if (!digest_) return sha256_hex(buf_);
  feed();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the context, so nothing may be written afterwards and the digest can be taken
  // only once.
  EVP_DigestFinal_ex(hash_->ctx, md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

void append_i64(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room. It writes
  // no terminator, hence the append up to r.ptr.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

void append_u64(std::string& out, std::uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

void append_double(std::string& out, double d, TextForm style) {
  // Whole numbers of small magnitude are the common case (prices, volumes):
  // both styles write them as plain integers, the answer style adds ".0".
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
    // Also true for -0.0, whose sign the integer cast below would lose.
    if (d == 0) {
      out += style == TextForm::kCanonical ? "0" : (std::signbit(d) ? "-0.0" : "0.0");
      return;
    }
    // The cast is exact below 1e15: 250.0 becomes 250, then 250.0 again in the answer style.
    append_i64(out, static_cast<std::int64_t>(d));
    if (style == TextForm::kAnswer) out += ".0";
    return;
  }
  out += style == TextForm::kCanonical ? write_canonical_number(d) : write_json_number(d);
}

void append_json_ref(std::string& out, JsonRef v, TextForm style) {
  switch (v.type()) {
    case JsonType::kNull: out += "null"; return;
    case JsonType::kBool: out += v.bool_value() ? "true" : "false"; return;
    case JsonType::kUInt: append_u64(out, v.uint_value()); return;
    case JsonType::kInt: append_i64(out, v.int_value()); return;
    case JsonType::kFloat: append_double(out, v.float_value(), style); return;
    case JsonType::kString: append_json_string(out, v.string_value()); return;
    case JsonType::kArray: {
      out += '[';
      bool first = true;
      for (JsonRef e : v.elements()) {
        if (!first) out += ',';
        first = false;
        append_json_ref(out, e, style);
      }
      out += ']';
      return;
    }
    case JsonType::kObject: {
      std::vector<JsonMember> members;
      members.reserve(v.size());
      for (auto m : v.members()) members.push_back(m);
      // Stable sort keeps document order among equal names; the last one wins.
      std::stable_sort(members.begin(), members.end(),
                       [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Skips all but the last of equal names: {"b":1,"a":2,"b":3} sorts to a, b, b and gives
        // {"a":2,"b":3}. Index 0 may be skipped too, so the comma depends on a flag.
        if (i + 1 < members.size() && members[i + 1].key() == members[i].key()) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, members[i].key());
        out += ':';
        append_json_ref(out, members[i].value, style);
      }
      out += '}';
      return;
    }
  }
}

void append_canonical_value(TextOut& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonType::kArray: {
      out.buf() += '[';
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out.buf() += ',';
        first = false;
        append_canonical_value(out, e);
        // Does nothing in text mode. The object loops below do not spill, so an object's text
        // stays buffered until some array, inside or around it, finishes an element.
        out.spill();
      }
      out.buf() += ']';
      return;
    }
    case JsonType::kObject: {
      // Names of bytes from '#' up, backslash aside, escape to themselves and
      // sort alike raw and escaped: the map's own order is the canonical one.
      const auto plain = [](const std::string& name) {
        return std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x23 && c != '\\'; });
      };
      if (std::all_of(v.as_object().begin(), v.as_object().end(), [&](const auto& m) { return plain(m.first); })) {
        out.buf() += '{';
        bool first = true;
        for (const auto& [name, value] : v.as_object()) {
          if (!first) out.buf() += ',';
          first = false;
          out.buf() += '"';
          out.buf() += name;
          out.buf() += "\":";
          append_canonical_value(out, value);
        }
        out.buf() += '}';
        return;
      }
      // Members ordered by the bytes of their escaped names with the closing quote.
      std::vector<std::pair<std::string, const JsonValue*>> members;
      members.reserve(v.as_object().size());
      for (const auto& [name, value] : v.as_object()) {
        std::string escaped;
        append_json_string(escaped, name);
        members.emplace_back(std::move(escaped), &value);
      }
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.first).substr(1) < std::string_view(b.first).substr(1);
      });
      out.buf() += '{';
      bool first = true;
      for (const auto& [escaped, value] : members) {
        if (!first) out.buf() += ',';
        first = false;
        out.buf() += escaped;
        out.buf() += ':';
        append_canonical_value(out, *value);
      }
      out.buf() += '}';
      return;
    }
    case JsonType::kFloat: append_double(out.buf(), v.as_double(), TextForm::kCanonical); return;
    case JsonType::kUInt: append_u64(out.buf(), v.as_u64()); return;
    case JsonType::kInt: append_i64(out.buf(), v.as_i64()); return;
    case JsonType::kString: append_json_string(out.buf(), v.as_string()); return;
    // Null and booleans end up here.
    default: append_canonical_json(out.buf(), v);
  }
}

}  // namespace cme
