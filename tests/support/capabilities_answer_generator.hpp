// Source-capabilities answers generated from a byte string, for the
// differential test and fuzz target of the answer decoder: bar lists with
// repeated keys, null and absent fields, floats and huge integers in `t`,
// numbers with many digits or exponents, trailing flat rows, strings with
// escapes and invalid UTF-8 in members nobody reads, deep nesting, and now and
// then a text cut short or with a stray byte. Deterministic for given bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::test {

// Builds one answer text by letting the given bytes steer a small grammar. answer() chooses the
// top-level members, detail(), bars() and row() fill the nested part, and scalar(), number() and
// text() supply the leaf values. Choices go through pick() to byte(), which consumes the input
// from the front, so an extra pick() anywhere shifts what follows it. The position is kept between
// calls: a second answer() goes on where the first stopped. The bytes are viewed, not copied, so
// they must outlive the generator.
class CapabilitiesAnswerGenerator {
 public:
  explicit CapabilitiesAnswerGenerator(std::string_view bytes) : bytes_(bytes) {}

  std::string answer() {
    std::string out = "{";
    // One to six members, each chosen afresh, so a top-level key can appear more than once.
    const int members = 1 + pick(6);
    for (int i = 0; i < members; ++i) {
      if (i) out += ',';
      switch (pick(7)) {
        case 0: out += "\"s\":\"ok\""; break;
        case 1: out += "\"pytdx\":{\"instrument_type\":" + (pick(2) ? std::string("\"futures\"") : text()) +
                       ",\"native_history_source_exhausted\":" + scalar() + "}"; break;
        case 2: out += "\"_elapsed_ms\":" + number(); break;
        case 3: out += "\"note\":" + text(); break;
        // The deep form takes one pick() per level, 1100 in all, so a short input runs out here
        // and the rest comes from the tail in byte().
        case 4: out += "\"deep\":" + nested(pick(2) ? 3 : 1100); break;
        default: out += "\"detail\":" + detail(); break;
      }
    }
    out += '}';
    // Three of the sixteen outcomes alter the finished text. As pick() stays below 256, a cut
    // keeps at most 255 bytes and a stray byte lands at index 255 or before.
    switch (pick(16)) {
      case 0: out.resize(pick(static_cast<int>(out.size()) + 1)); break;
      case 1: out.insert(static_cast<size_t>(pick(static_cast<int>(out.size()) + 1)), 1, static_cast<char>(byte())); break;
      case 2: out += pick(2) ? " {}" : " "; break;
      default: break;
    }
    return out;
  }

 private:
  unsigned byte() {
    if (at_ >= bytes_.size()) {
      // Past the bytes: a fixed pseudo-random tail so generation always ends.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is used because the low bits of such a multiply-and-add sequence repeat after
      // short periods.
      return static_cast<unsigned>(state_ >> 56);
    }
    // Through unsigned char, so 0xff gives 255 rather than a negative char widened to a huge
    // unsigned.
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  // Gives 0 to n - 1 from one byte: byte 200 with n = 6 gives 2. For n of 1 or less no byte is
  // consumed.
  int pick(int n) { return n <= 1 ? 0 : static_cast<int>(byte() % static_cast<unsigned>(n)); }

  std::string detail() {
    std::string out = "{";
    const int members = pick(5);
    for (int i = 0; i < members; ++i) {
      if (i) out += ',';
      switch (pick(6)) {
        case 0: case 1: out += "\"native_history_bars\":" + bars(); break;
        case 2: out += "\"latest_day_bars\":" + bars(); break;
        case 3: out += "\"qfq_events\":[{\"ex_ts\":" + number() + ",\"ratio\":" + number() + "}]"; break;
        // The same key as the first two cases with a value that need not be an array, so a later
        // duplicate can change its kind.
        case 4: out += "\"native_history_bars\":" + scalar(); break;
        default: out += "\"outstanding_share_timeline\":" + text(); break;
      }
    }
    return out + "}";
  }

  std::string bars() {
    std::string out = "[";
    const int rows = pick(12);
    for (int i = 0; i < rows; ++i) {
      if (i) out += ',';
      out += pick(10) == 0 ? scalar() : row(i);
    }
    // Trailing flat rows: o = h = l = c, v 0, a small or absent.
    const int flat = pick(3);
    for (int i = 0; i < flat; ++i) {
      // A comma is due when an ordinary row or an earlier flat row stands before this one; with
      // rows = 0 the first flat row follows the bracket directly.
      if (rows || i) out += ',';
      const std::string p = pick(2) ? "10" : "10.0";
      // Times go on from the ordinary rows, one minute apart: with rows = 3 the first flat row
      // gets 1700000180.
      out += "{\"t\":" + std::to_string(1700000000 + 60 * (rows + i)) + ",\"o\":" + p + ",\"h\":" + p + ",\"l\":" +
             p + ",\"c\":" + p + ",\"v\":" + (pick(2) ? "0" : "0.0") +
             (pick(2) ? ",\"a\":0.5" : pick(2) ? ",\"a\":2" : "") + "}";
    }
    return out + "]";
  }

  std::string row(int index) {
    static constexpr const char* kNames[] = {"t", "o", "h", "l", "c", "v", "a", "x", "\\u0074", "turnover"};
    std::string out = "{";
    bool first = true;
    auto add = [&](std::string_view name, const std::string& value) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += name;
      out += "\":";
      out += value;
    };
    // Row 2 normally gets 1700000120; now and then the time is missing or is some number() out of
    // sequence.
    if (pick(8)) add("t", pick(6) ? std::to_string(1700000000 + 60 * index) : number());
    const int fields = pick(9);
    for (int i = 0; i < fields; ++i) {
      const char* name = kNames[pick(10)];
      add(name, pick(5) ? number() : scalar());
    }
    // A repeated name: the last one counts.
    if (pick(4) == 0) add(kNames[pick(7)], pick(3) ? number() : "null");
    return out + "}";
  }

  std::string scalar() {
    switch (pick(6)) {
      case 0: return "null";
      case 1: return "true";
      case 2: return "false";
      case 3: return text();
      case 4: return "[" + number() + "," + text() + "]";
      default: return "{\"k\":" + number() + "}";
    }
  }

  std::string number() {
    // Includes values on both sides of the signed and unsigned 64-bit limits and of the double
    // range. The entries from "01" on are not valid JSON numbers.
    static constexpr const char* kEdges[] = {
        "0", "-0", "-0.0", "1", "-1", "1.5", "1e3", "1E+3", "2.5e-3", "1e308", "1e309", "-1e309", "5e-324",
        "1e-400", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "0.1234567890123456789",
        "3.14159265358979323846264338327950288", "1700000000.0", "1700000000e0", "17000000001234567",
        "01", "1.", ".5", "+1", "-", "1e", "0x10", "NaN", "Infinity"};
    if (pick(3)) {
      // Three bytes give 0 to 16777215, so v runs from -4000000 to 12777215.
      const long long v = static_cast<long long>(byte() | (byte() << 8) | (byte() << 16)) - 4000000;
      return pick(2) ? std::to_string(v) : std::to_string(v) + "." + std::to_string(byte());
    }
    return kEdges[pick(static_cast<int>(sizeof kEdges / sizeof *kEdges))];
  }

  std::string text() {
    // Valid escapes and UTF-8 stand beside lone surrogates, broken escapes, a raw tab and
    // truncated or out-of-range UTF-8 sequences.
    static constexpr const char* kTexts[] = {
        "\"plain\"", "\"\\u00e9\\n\\t\\\"\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00x\"", "\"\\u12\"",
        "\"\\x\"", "\"\xc3\xa9\"", "\"\xff\xfe\"", "\"\xc3\"", "\"\xe2\x82\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
        "\"tab\there\"", "\"\"", "\"\\/\""};
    return kTexts[pick(static_cast<int>(sizeof kTexts / sizeof *kTexts))];
  }

  std::string nested(int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += pick(2) ? "[" : "{\"n\":";
    std::string close;
    // Each closer goes in front of the earlier ones, which mirrors the openers: "[{\"n\":" gives
    // "}]" and so [{"n":1}].
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i] == '[') close.insert(close.begin(), ']');
      else if (out[i] == '{') close.insert(close.begin(), '}');
    return out + "1" + close;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace orv::test
