#include "platform/text_encoding.hpp"

#include <algorithm>
#include <array>

// kGb18030Index[23940] (two-byte pointer -> BMP code point, 0 = none) and
// kGb18030Ranges[][2] ({pointer, code point} starts of the linear four-byte
// ranges), generated from the system's ICU converter by tools/gb18030_index_gen.
#include "gb18030_index.inc"

namespace orv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Sink {
  DecodedText out;
  void put(char32_t cp) { append_utf8(out.utf8, cp); }
  void error() {
    append_utf8(out.utf8, kReplacement);
    out.malformed = true;
  }
};

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t gb18030_index_code_point(std::uint32_t pointer) {
  return pointer < std::size(kGb18030Index) ? kGb18030Index[pointer] : 0;
}

std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer >= 189000) return static_cast<char32_t>(0x10000 + pointer - 189000);
  if (pointer == 7457) return 0xE7C7;
  // The last range start that is not above the pointer.
  const auto* end = std::end(kGb18030Ranges);
  const auto* it = std::upper_bound(std::begin(kGb18030Ranges), end, pointer,
                                    [](std::uint32_t p, const auto& r) { return p < r[0]; });
  if (it == std::begin(kGb18030Ranges)) return std::nullopt;
  --it;
  return static_cast<char32_t>((*it)[1] + (pointer - (*it)[0]));
}

DecodedText decode_gb18030_no_bom(std::span<const std::uint8_t> bytes) {
  Sink sink;
  sink.out.utf8.reserve(bytes.size() * 3 / 2);
  std::uint8_t first = 0, second = 0, third = 0;
  // Bytes put back into the stream by the algorithm, read before `bytes[i]`.
  // At most three are put back at once, and the first of them is always
  // consumed at once as ASCII, so a few slots are enough.
  std::array<std::uint8_t, 8> pending{};
  std::size_t pending_n = 0;
  std::size_t i = 0;
  auto next = [&](std::uint8_t& b) {
    if (pending_n > 0) {
      b = pending[0];
      std::copy(pending.begin() + 1, pending.begin() + pending_n, pending.begin());
      --pending_n;
      return true;
    }
    if (i < bytes.size()) {
      b = bytes[i++];
      return true;
    }
    return false;
  };
  auto prepend = [&](std::initializer_list<std::uint8_t> bs) {
    std::array<std::uint8_t, 8> merged{};
    std::size_t n = 0;
    for (auto b : bs) merged[n++] = b;
    for (std::size_t k = 0; k < pending_n && n < merged.size(); ++k) merged[n++] = pending[k];
    pending = merged;
    pending_n = n;
  };
  std::uint8_t b = 0;
  while (next(b)) {
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        prepend({second, third, b});
        first = second = third = 0;
        sink.error();
        continue;
      }
      std::uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) + (second - 0x30u) * (10 * 126) +
                              (third - 0x81u) * 10 + (b - 0x30u);
      first = second = third = 0;
      auto cp = gb18030_ranges_code_point(pointer);
      if (!cp) sink.error();
      else sink.put(*cp);
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      prepend({second, b});
      first = second = 0;
      sink.error();
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      std::uint8_t lead = first;
      first = 0;
      char32_t cp = 0;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        cp = gb18030_index_code_point((lead - 0x81u) * 190 + (b - offset));
      }
      if (cp != 0) {
        sink.put(cp);
        continue;
      }
      if (b < 0x80) prepend({b});
      sink.error();
      continue;
    }
    if (b < 0x80) sink.put(b);
    else if (b == 0x80) sink.put(0x20AC);
    else if (in(b, 0x81, 0xFE)) first = b;
    else sink.error();
  }
  if (first != 0 || second != 0 || third != 0) sink.error();
  return std::move(sink.out);
}

DecodedText decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  Sink sink;
  sink.out.utf8.reserve(bytes.size());
  char32_t cp = 0;
  int needed = 0, seen = 0;
  std::uint8_t lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint8_t b = bytes[i];
    if (needed == 0) {
      ++i;
      if (b < 0x80) { sink.put(b); continue; }
      if (in(b, 0xC2, 0xDF)) { needed = 1; cp = b & 0x1F; }
      else if (in(b, 0xE0, 0xEF)) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2; cp = b & 0x0F;
      } else if (in(b, 0xF0, 0xF4)) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3; cp = b & 0x07;
      } else {
        sink.error();
      }
      continue;
    }
    if (!in(b, lower, upper)) {
      // Error; the byte is read again as the start of a new sequence.
      cp = 0; needed = seen = 0; lower = 0x80; upper = 0xBF;
      sink.error();
      continue;
    }
    ++i;
    lower = 0x80; upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      sink.put(cp);
      cp = 0; needed = seen = 0;
    }
  }
  if (needed != 0) sink.error();
  return std::move(sink.out);
}

std::string utf8_lossy(std::string_view bytes) {
  if (!first_invalid_utf8(bytes)) return std::string(bytes);
  return decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())).utf8;
}

DecodedText decode_utf16_lossy(std::span<const std::uint8_t> bytes, bool big_endian) {
  Sink sink;
  std::optional<char16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t unit = big_endian ? static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1])
                               : static_cast<char16_t>((bytes[i + 1] << 8) | bytes[i]);
    if (lead) {
      char16_t l = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        sink.put(0x10000 + ((l - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      sink.error();  // the unit is read again below
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) lead = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF) sink.error();
    else sink.put(unit);
  }
  if (lead || i < bytes.size()) sink.error();
  return std::move(sink.out);
}

DecodedText decode_gbk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
    return decode_utf8_lossy(bytes.subspan(3));
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
    return decode_utf16_lossy(bytes.subspan(2), true);
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
    return decode_utf16_lossy(bytes.subspan(2), false);
  return decode_gb18030_no_bom(bytes);
}

DecodedText decode_gbk(std::string_view bytes) {
  return decode_gbk(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    std::uint8_t b = p[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (in(b, 0xC2, 0xDF)) len = 2;
    else if (in(b, 0xE0, 0xEF)) { len = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
    else if (in(b, 0xF0, 0xF4)) { len = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
    else return i;
    if (i + len > n) return i;
    if (!in(p[i + 1], lo, hi)) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (!in(p[i + k], 0x80, 0xBF)) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace orv::text
