// Streaming JSON text for hot paths: answers written once from typed rows,
// and content digests taken over canonical text without building it whole.
//
// `TextOut` collects text in a buffer. In digest mode the buffer is fed to an
// incremental SHA-256 whenever it grows past 64 KiB, so a digest over a text
// of any size holds at most that much at once. In text mode it simply keeps
// the whole text. Writers append to `buf()` and call `spill()` between rows.
//
// The number and value writers here produce exactly the bytes of
// write_json (answer style) and write_canonical_json (canonical style).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

enum class TextForm : std::uint8_t { kAnswer, kCanonical };

class TextOut {
 public:
  // A text collector (`digest` false) or a SHA-256 digest stream.
  explicit TextOut(bool digest);
  ~TextOut();
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  std::string& buf() { return buf_; }
  // In digest mode: hashes and clears the buffer once it passed 64 KiB.
  void spill() {
    if (digest_ && buf_.size() >= kSpill) feed();
  }
  // Digest mode: the 64 lower-case hex digits of everything written.
  std::string finish_hex();
  // Text mode: the whole text.
  std::string take_text() { return std::move(buf_); }

 private:
  static constexpr std::size_t kSpill = 1 << 16;
  void feed();
  bool digest_;
  std::string buf_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

// One double in the given style; "null" when not finite.
void append_double(std::string& out, double d, TextForm style);
void append_i64(std::string& out, std::int64_t v);
void append_u64(std::string& out, std::uint64_t v);

// The compact text of a parsed value in the given style: object members in
// byte order of their names (a repeated name keeps its later value),
// integers in decimal, fractions and exponents through append_double.
void append_json_ref(std::string& out, JsonRef v, TextForm style);

// The canonical text of a value (the bytes of write_canonical_json), spilling
// a digest stream between array elements.
void append_canonical_value(TextOut& out, const JsonValue& v);

}  // namespace cme
