/*
 * Turns JSON text into a flat array of nodes in document order, then reads typed values and
 * records back out of it. JsonParser makes a single parsing pass that places each container
 * directly before its descendants, and the first error abandons the document. Nodes hold offsets
 * into the kept text, or into an arena for strings with escapes, so views and JsonRef handles need
 * the document to stay alive. On top of that, the readers check type and range, and record
 * decoding hands each matched field to a caller's thunk. JSON failures carry a line and column
 * worked out from the kept text.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "json_value.hpp"
#include "utf8_sequence.hpp"

namespace cme {

// ---- parser --------------------------------------------------------------

class JsonParser {
 public:
  // The text must already be in the document, because its data pointer and length are taken here.
  // wide_ is computed from n_, so n_ has to stay declared before it.
  JsonParser(JsonDocument& d, std::size_t max_depth)
      : d_(d), s_(d.text_.data()), n_(d.text_.size()), max_depth_(max_depth), wide_(n_ > JsonNode::kOffsetMask) {}

  // Uses its own stack instead of recursion, so deep nesting costs heap and not call stack. Each
  // turn of the outer loop reads one value, and the inner loop then closes whatever that value
  // completes. In `[1,[2]]`, the 2 closes the inner array, which in turn counts as the second
  // element of the outer one and closes that too.
  Status run() {
    // Every value but the first follows one of '[', '{', ',' or ':', so their
    // count bounds the nodes; one exact reservation avoids regrowing.
    std::size_t bound = 1;
    for (std::size_t i = 0; i < n_; ++i) {
      char c = s_[i];
      bound += (c == ',') | (c == ':') | (c == '[') | (c == '{');
    }
    // Separators inside strings inflate the bound, so it is capped by the text length. `{"a":1}`
    // has 7 bytes: the bound is 1 + 2 = 3 and the cap 7 / 2 + 2 = 5, so 3 nodes are reserved, for
    // the object, the name and the value.
    d_.nodes_.reserve(std::min(bound, n_ / 2 + 2));
    if (wide_) d_.wide_begins_.reserve(d_.nodes_.capacity());
    struct Frame {
      // An index and not a pointer, since nodes_ may move its storage when it grows.
      std::uint32_t node;
      bool object;
    };
    std::vector<Frame> stack;
    skip_ws();
    for (;;) {
      // A value is expected at pos_.
      if (pos_ >= n_) return fail(pos_, "EOF while parsing a value");
      char c = s_[pos_];
      bool complete = true;
      if (c == '{' || c == '[') {
        bool object = c == '{';
        // Tested before the container is opened, so empty ones count too: with a limit of 2,
        // `[[1]]` passes and the third bracket of `[[[]]]` fails.
        if (stack.size() >= max_depth_) return fail(pos_, "recursion limit exceeded");
        std::uint32_t idx = push(object ? JsonType::kObject : JsonType::kArray, pos_);
        ++pos_;
        skip_ws();
        char close = object ? '}' : ']';
        // An empty container is complete at once. It skips the stack and keeps the child count of
        // 0 that push gave it.
        if (pos_ < n_ && s_[pos_] == close) {
          ++pos_;
          finish(idx);
        } else {
          stack.push_back({idx, object});
          if (object) {
            // The name is read here so that the top of the loop finds a value next, in objects as
            // in arrays.
            if (auto st = member_name(); !st) return st;
          }
          complete = false;
        }
      } else if (c == '"') {
        if (auto st = string(); !st) return st;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto st = number(); !st) return st;
      } else if (c == 't') {
        if (auto st = literal("true", JsonType::kBool, true); !st) return st;
      } else if (c == 'f') {
        if (auto st = literal("false", JsonType::kBool, false); !st) return st;
      } else if (c == 'n') {
        if (auto st = literal("null", JsonType::kNull, false); !st) return st;
      } else {
        return fail(pos_, "expected value");
      }
      if (!complete) continue;
      // A value is complete: walk up through the containers it closes.
      bool need_value = false;
      while (!stack.empty() && !need_value) {
        Frame top = stack.back();
        // Counts the value just completed. Member names do not come through here, so an object's
        // count is its number of members although each member takes at least two nodes.
        d_.nodes_[top.node].p.a++;
        skip_ws();
        char close = top.object ? '}' : ']';
        if (pos_ >= n_) return fail(pos_, top.object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (s_[pos_] == ',') {
          ++pos_;
          skip_ws();
          // A closing bracket after a comma is refused here for arrays and in member_name for
          // objects, which gives both the same "trailing comma" message.
          if (top.object) {
            if (auto st = member_name(); !st) return st;
          } else if (pos_ < n_ && s_[pos_] == ']') {
            return fail(pos_, "trailing comma");
          }
          need_value = true;
        } else if (s_[pos_] == close) {
          ++pos_;
          finish(top.node);
          stack.pop_back();
        } else {
          return fail(pos_, top.object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
      // The stack has run empty, so the root value is complete and only whitespace may follow.
      if (!need_value) break;
    }
    skip_ws();
    if (pos_ < n_) return fail(pos_, "trailing characters");
    return {};
  }

 private:
  // Appends a node and returns its index. The head packs the begin offset into the low bits, the
  // type from bit 27 and a flag at bit 30. For a wide text the offset bits stay 0 and the offset
  // goes to wide_begins_ at the same index, so the two vectors must grow together.
  std::uint32_t push(JsonType t, std::size_t begin) {
    JsonNode n{};
    n.head = (wide_ ? 0u : static_cast<std::uint32_t>(begin)) | (static_cast<std::uint32_t>(t) << 27);
    n.end = static_cast<std::uint32_t>(begin);
    std::uint32_t idx = static_cast<std::uint32_t>(d_.nodes_.size());
    d_.nodes_.push_back(n);
    if (wide_) d_.wide_begins_.push_back(static_cast<std::uint32_t>(begin));
    return idx;
  }
  // Must run after all descendants are pushed. The end becomes one past the closing bracket, and
  // p.b the index of the first node outside the container. In `[1,[2],3]` the inner array is node
  // 2, its element is node 3, and its p.b is 4, the node of the last element.
  void finish(std::uint32_t idx) {
    JsonNode& n = d_.nodes_[idx];
    n.end = static_cast<std::uint32_t>(pos_);
    n.p.b = static_cast<std::uint32_t>(d_.nodes_.size());
  }

  void skip_ws() {
    while (pos_ < n_) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Status fail(std::size_t at, std::string_view msg) {
    std::string m(msg);
    m += ' ';
    m += d_.position(static_cast<std::uint32_t>(std::min(at, n_)));
    return std::unexpected(Error{std::string(kJsonInvalid), std::move(m)});
  }

  // After '{' or ',' inside an object: the member name and its colon.
  Status member_name() {
    if (pos_ >= n_) return fail(pos_, "EOF while parsing an object");
    // A closing brace here follows a comma, because run deals with an empty object before it calls
    // this.
    if (s_[pos_] == '}') return fail(pos_, "trailing comma");
    if (s_[pos_] != '"') return fail(pos_, "key must be a string");
    if (auto st = string(); !st) return st;
    skip_ws();
    if (pos_ >= n_) return fail(pos_, "EOF while parsing an object");
    if (s_[pos_] != ':') return fail(pos_, "expected `:`");
    ++pos_;
    skip_ws();
    return {};
  }

  Status literal(std::string_view word, JsonType t, bool value) {
    if (n_ - pos_ < word.size() || std::memcmp(s_ + pos_, word.data(), word.size()) != 0) {
      // Text that ends inside the word, such as `tru`, is reported as cut off at the end of the
      // text; a wrong letter, as in `trux`, is reported at the start of the word.
      if (n_ - pos_ < word.size() && std::memcmp(s_ + pos_, word.data(), n_ - pos_) == 0) {
        return fail(n_, "EOF while parsing a value");
      }
      return fail(pos_, "expected ident");
    }
    std::uint32_t idx = push(t, pos_);
    // On a boolean the flag bit is the value itself; on a string the same bit selects the arena.
    if (value) d_.nodes_[idx].head |= 1u << 30;
    pos_ += word.size();
    d_.nodes_[idx].end = static_cast<std::uint32_t>(pos_);
    return {};
  }

  // Checks the JSON grammar by hand before converting, because from_chars also accepts forms such
  // as `01` and `1.`. The spelling decides the kind: plain digits give kUInt, a leading minus
  // gives kInt, and a fraction or exponent gives kFloat, so `1.0` does not pass as an integer
  // later.
  Status number() {
    std::size_t start = pos_;
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (pos_ >= n_) return fail(pos_, "EOF while parsing a value");
    std::size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') return fail(pos_, "invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail(pos_, "invalid number");
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < n_ && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= n_ || s_[pos_] < '0' || s_[pos_] > '9') return fail(pos_, "invalid number");
      while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    long long exp_value = 0;
    if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool eneg = false;
      if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) {
        eneg = s_[pos_] == '-';
        ++pos_;
      }
      if (pos_ >= n_ || s_[pos_] < '0' || s_[pos_] > '9') return fail(pos_, "invalid number");
      while (pos_ < n_ && s_[pos_] >= '0' && s_[pos_] <= '9') {
        // Growth stops once the value reaches 100000, leaving at most 999999, so a long run of
        // digits cannot overflow it. The remaining digits are still consumed.
        if (exp_value < 100000) exp_value = exp_value * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (eneg) exp_value = -exp_value;
    }
    if (!is_float) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (std::size_t i = int_start; i < int_end; ++i) {
        unsigned d = static_cast<unsigned>(s_[i] - '0');
        // Tested before multiplying, since v * 10 + d could wrap unnoticed. With v at
        // 1844674407370955161, a digit of 5 still fits and gives the 64-bit maximum, while 6
        // overflows.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + d;
      }
      if (!overflow) {
        if (!neg) {
          std::uint32_t idx = push(JsonType::kUInt, start);
          d_.nodes_[idx].u = v;
          d_.nodes_[idx].end = static_cast<std::uint32_t>(pos_);
          return {};
        }
        // The negative range reaches one further than the positive one. `-9223372036854775808` has
        // v = 2^63, and subtracting from 0 in unsigned arithmetic yields the minimum without
        // signed overflow.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          std::uint32_t idx = push(JsonType::kInt, start);
          d_.nodes_[idx].i = static_cast<std::int64_t>(0 - v);
          d_.nodes_[idx].end = static_cast<std::uint32_t>(pos_);
          return {};
        }
      }
      // Integers beyond the 64-bit ranges are held as doubles.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(s_ + start, s_ + pos_, d);
    if (ec == std::errc::result_out_of_range) {
      // Overflow fails; underflow reads as a signed zero. The decimal magnitude
      // of the first non-zero digit tells the two apart.
      long long mag = 0;
      // `1e400` has one integer digit, so mag is 1, and 1 + 400 > 0 is an overflow. `0.001e-400`
      // has two zeros after the point, so mag is -2, and -2 - 400 reads as zero.
      std::size_t i = int_start;
      while (i < int_end && s_[i] == '0') ++i;
      if (i < int_end) {
        mag = static_cast<long long>(int_end - i);
      } else if (int_end < pos_ && s_[int_end] == '.') {
        std::size_t j = int_end + 1;
        while (j < pos_ && s_[j] == '0') ++j;
        mag = -static_cast<long long>(j - int_end - 1);
      }
      if (mag + exp_value > 0) return fail(start, "number out of range");
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s_ + pos_) {
      return fail(start, "invalid number");
    }
    std::uint32_t idx = push(JsonType::kFloat, start);
    d_.nodes_[idx].f = d;
    d_.nodes_[idx].end = static_cast<std::uint32_t>(pos_);
    return {};
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits and advances only when all four are valid, so a failure can
  // point at the offending digit.
  Status hex4(unsigned& out) {
    if (n_ - pos_ < 4) return fail(n_, "EOF while parsing a string");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[pos_ + k]);
      if (h < 0) return fail(pos_ + k, "invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    out = v;
    return {};
  }

  // Expects a code point that is not a surrogate; string has combined or refused those before
  // calling. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Starts on the opening quote and ends just after the closing one, for names and values alike. A
  // string without escapes is not copied: its node holds an offset and length within the text. The
  // first backslash switches to decoding into the arena, and the node is then pushed once the
  // decoded length is known.
  Status string() {
    std::size_t open = pos_;
    ++pos_;
    std::size_t content = pos_;
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    // Fast path: no escapes.
    while (pos_ < n_) {
      unsigned char c = u[pos_];
      // A control character also leaves the fast path; the slow path meets it again at the same
      // position and reports it.
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(u + pos_, n_ - pos_);
        if (len == 0) return fail(pos_, "invalid unicode code point");
        pos_ += len;
      } else {
        ++pos_;
      }
    }
    if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
    if (u[pos_] == '"') {
      std::uint32_t idx = push(JsonType::kString, open);
      JsonNode& n = d_.nodes_[idx];
      n.p.a = static_cast<std::uint32_t>(content);
      n.p.b = static_cast<std::uint32_t>(pos_ - content);
      ++pos_;
      n.end = static_cast<std::uint32_t>(pos_);
      return {};
    }
    // Slow path: decode into the arena.
    std::string& a = d_.arena_;
    // The arena is shared by the document's escaped strings, so this index marks where the current
    // one begins, and it stays right when the arena reallocates. The bytes scanned so far are
    // copied first, so decoding can carry on from pos_.
    std::size_t astart = a.size();
    a.append(s_ + content, pos_ - content);
    while (true) {
      if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
      unsigned char c = u[pos_];
      if (c == '"') break;
      if (c < 0x20) return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(u + pos_, n_ - pos_);
        if (len == 0) return fail(pos_, "invalid unicode code point");
        a.append(s_ + pos_, len);
        pos_ += len;
        continue;
      }
      if (c != '\\') {
        a += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= n_) return fail(n_, "EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': a += '"'; break;
        case '\\': a += '\\'; break;
        case '/': a += '/'; break;
        case 'b': a += '\b'; break;
        case 'f': a += '\f'; break;
        case 'n': a += '\n'; break;
        case 'r': a += '\r'; break;
        case 't': a += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (auto st = hex4(cp); !st) return st;
          // A low surrogate is valid only as the second half of a pair, and the branch below
          // consumes that half itself, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(pos_, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (n_ - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fail(pos_, "lone leading surrogate in hex escape");
            }
            pos_ += 2;
            unsigned lo = 0;
            if (auto st = hex4(lo); !st) return st;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(pos_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(a, cp);
          break;
        }
        default:
          return fail(pos_ - 1, "invalid escape");
      }
    }
    std::uint32_t idx = push(JsonType::kString, open);
    JsonNode& n = d_.nodes_[idx];
    n.head |= 1u << 30;
    n.p.a = static_cast<std::uint32_t>(astart);
    n.p.b = static_cast<std::uint32_t>(a.size() - astart);
    ++pos_;
    n.end = static_cast<std::uint32_t>(pos_);
    return {};
  }

  JsonDocument& d_;
  const char* s_;
  std::size_t n_;
  std::size_t max_depth_;
  bool wide_;  // begin offsets go to the side table
  std::size_t pos_ = 0;
};

// The size is checked before the copy, so an oversized text is refused without allocating memory
// for it.
Result<JsonDocument> JsonDocument::parse(std::string_view text, JsonSource source, std::size_t max_depth) {
  if (text.size() > kJsonMaxInput) return fail("executor_input_too_large");
  return parse_owned(std::string(text), kJsonMaxInput, max_depth, source);
}

Result<JsonDocument> JsonDocument::parse_owned(std::string&& text, std::size_t max_input, std::size_t max_depth,
                                               JsonSource source) {
  // A caller may lower the limit but not lift it above kJsonMaxOffsetInput, as nodes store their
  // offsets in 32 bits.
  if (text.size() > std::min(max_input, kJsonMaxOffsetInput)) return fail("executor_input_too_large");
  JsonDocument d;
  d.text_ = std::move(text);
  d.source_ = source;
  // The text has to be moved in first, since the parser keeps a pointer to its bytes. Nodes store
  // offsets instead, so they stay right when the finished document is moved out to the caller.
  JsonParser p(d, max_depth);
  try {
    // A failed parse may leave half-built nodes and arena bytes behind; they go away with the
    // local document.
    if (auto st = p.run(); !st) return std::unexpected(std::move(st.error()));
  } catch (const std::bad_alloc&) {
    return fail(std::string(kJsonInvalid), "out of memory while reading the text");
  }
  return d;
}

// The view points into the document's own storage and must not outlive it. A node that is not a
// string gives an empty view, the same as an empty string does.
std::string_view JsonDocument::string_at(const JsonNode& n) const {
  if (n.type() != JsonType::kString) return {};
  const std::string& base = n.flag() ? arena_ : text_;
  return std::string_view(base.data() + n.p.a, n.p.b);
}

// Lines and columns count from 1, and columns count bytes. In `[1,]` the bracket at offset 3 is
// column 4. At the end of the text there is no byte to point at, so `[1,` failing at offset 3
// reports column 3, that of the last byte.
std::string JsonDocument::position(std::uint32_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min<std::size_t>(offset, text_.size());
  if (lines_) {
    // The line starts are gathered on the first request and reused, so later errors do not rescan
    // the text. call_once lets several threads ask at the same time.
    std::call_once(lines_->found, [this] {
      for (const char* at = text_.data(), *stop = at + text_.size();
           (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)))); ++at)
        lines_->offsets.push_back(static_cast<std::uint32_t>(at - text_.data() + 1));
    });
    // The line breaks before `end` are those whose next line starts at or before it.
    const auto& starts = lines_->offsets;
    const auto after = std::upper_bound(starts.begin(), starts.end(), end);
    line += static_cast<std::size_t>(after - starts.begin());
    if (after != starts.begin()) line_start = *(after - 1);
  } else {  // a document moved from
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
  }
  std::size_t column = end - line_start + (offset < text_.size() ? 1 : 0);
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- JsonRef -------------------------------------------------------------


double JsonRef::number_value() const {
  const JsonNode& n = node();
  switch (n.type()) {
    case JsonType::kUInt: return static_cast<double>(n.u);
    case JsonType::kInt: return static_cast<double>(n.i);
    case JsonType::kFloat: return n.f;
    default: return 0;
  }
}

std::string_view JsonRef::string_value() const { return doc_->string_at(node()); }

// The first child is the node right after its container. When the container is empty, index_ + 1
// may be an unrelated node or lie past the end, so the range is anchored at the container itself
// with a count of 0.
JsonElements JsonRef::elements() const {
  if (!is_array() || node().p.a == 0) return JsonElements(*this, 0);
  return JsonElements(JsonRef(doc_, index_ + 1), node().p.a);
}

JsonMembers JsonRef::members() const {
  if (!is_object() || node().p.a == 0) return JsonMembers(*this, 0);
  return JsonMembers(JsonRef(doc_, index_ + 1), node().p.a);
}

// Stops at the first member of that name, whereas last_member keeps the last one, so the two
// disagree when a name is repeated.
std::optional<JsonRef> JsonRef::find(std::string_view key) const {
  for (auto m : members()) {
    if (m.key() == key) return m.value;
  }
  return std::nullopt;
}

Error JsonRef::error(std::string_view message) const {
  std::string m(message);
  m += ' ';
  m += doc_->position(doc_->begin_of(index_));
  return Error{std::string(kJsonInvalid), std::move(m)};
}

// Points at the last byte of the value, for problems that show only once all of it has been read.
// The end is one past that byte: a document `{}` has end 2, so offset 1 is reported as column 2.
Error JsonRef::error_after(std::string_view message) const {
  std::string m(message);
  m += ' ';
  std::uint32_t end = node().end;
  m += doc_->position(end == 0 ? 0 : end - 1);
  return Error{std::string(kJsonInvalid), std::move(m)};
}

// ---- failure texts -------------------------------------------------------

namespace {

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char* kHex = "0123456789abcdef";
          out += "\\u{";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

std::string describe_unexpected(JsonRef v) {
  switch (v.type()) {
    case JsonType::kNull: return "null";
    case JsonType::kBool: return v.bool_value() ? "boolean `true`" : "boolean `false`";
    case JsonType::kUInt: return "integer `" + std::to_string(v.uint_value()) + "`";
    case JsonType::kInt: return "integer `" + std::to_string(v.int_value()) + "`";
    case JsonType::kFloat: return "floating point `" + write_json_number(v.float_value()) + "`";
    case JsonType::kString: {
      std::string out = "string ";
      append_debug_string(out, v.string_value());
      return out;
    }
    case JsonType::kArray: return "sequence";
    case JsonType::kObject: return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value is for the right kind outside its range. Reading
// 70000 with read_u16 gives "invalid value: integer `70000`, expected u16", while a string there
// gives an invalid type.
Error invalid_type(JsonRef v, std::string_view expected) {
  return v.error("invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

Error invalid_value(JsonRef v, std::string_view expected) {
  return v.error("invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected));
}

Error invalid_length(JsonRef v, std::size_t n, std::string_view expected) {
  return v.error_after("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error unknown_field(JsonRef name, std::span<const std::string_view> expected) {
  return unknown_field_named(name, name.string_value(), expected);
}

Error unknown_field_named(JsonRef at, std::string_view name, std::span<const std::string_view> expected) {
  return at.error("unknown field `" + std::string(name) + "`, " + list_names(expected));
}

Error unknown_variant(JsonRef at, std::string_view word, std::span<const std::string_view> expected) {
  return at.error("unknown variant `" + std::string(word) + "`, " + list_names(expected));
}

Error duplicate_field(JsonRef name, std::string_view field) {
  return name.error("duplicate field `" + std::string(field) + "`");
}

Error missing_field(JsonRef record, std::string_view field) {
  return record.error_after("missing field `" + std::string(field) + "`");
}

// Copies valid UTF-8 through and replaces each broken sequence with one U+FFFD, so the result is
// valid UTF-8 for any input.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t c = bytes[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Validate one sequence; on failure emit U+FFFD for the maximal bad prefix.
    std::size_t len = 0;
    // The range of the second byte depends on the lead byte. The raised lower bounds after E0 and
    // F0 exclude overlong forms, the bound 9F after ED excludes surrogates, and 8F after F4
    // excludes values above U+10FFFF. Other lead bytes leave len at 0.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    std::size_t k = 1;
    if (len != 0) {
      for (; k < len && i + k < bytes.size(); ++k) {
        std::uint8_t b = bytes[i + k];
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
    }
    // k is the number of bytes that fitted. For E2 82 41 the loop stops at the 41 with k = 2, so
    // E2 82 becomes one U+FFFD and the 41 is read again as `A`. A sequence cut off by the end of
    // the input is handled the same way.
    if (len != 0 && k == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

// ---- value readers -------------------------------------------------------

namespace {

// Accepts both integer kinds, since the parser picks kUInt or kInt by the sign alone. A number
// spelled with a fraction or exponent, or an integer beyond 64 bits, is a kFloat and fails as an
// invalid type, not as an invalid value.
template <class T>
Result<T> read_signed(JsonRef v, std::string_view name) {
  switch (v.type()) {
    case JsonType::kUInt:
      if (v.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(v.uint_value());
    case JsonType::kInt:
      if (v.int_value() < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v.int_value() > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(v.int_value());
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

template <class T>
Result<T> read_unsigned(JsonRef v, std::string_view name) {
  switch (v.type()) {
    case JsonType::kUInt:
      if (v.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(v.uint_value());
    case JsonType::kInt:
      // The parser yields a non-negative kInt just for `-0`, which is thus accepted as 0; other
      // negative numbers are out of range.
      if (v.int_value() < 0) return std::unexpected(invalid_value(v, name));
      return static_cast<T>(v.int_value());
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

// Turns null into a successful but empty optional, so callers can tell it from a failed read. Any
// other value goes to the given reader, whose error is passed on unchanged.
template <class T, class F>
Result<std::optional<T>> nullable(JsonRef v, F read) {
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Result<std::int64_t> read_i64(JsonRef v) { return read_signed<std::int64_t>(v, "i64"); }
Result<std::int32_t> read_i32(JsonRef v) { return read_signed<std::int32_t>(v, "i32"); }
Result<std::uint64_t> read_u64(JsonRef v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint16_t> read_u16(JsonRef v) { return read_unsigned<std::uint16_t>(v, "u16"); }

// Takes integers as well as floats, so `3` reads as 3.0, with the rounding that number_value may
// bring.
Result<double> read_f64(JsonRef v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.number_value();
}

Result<bool> read_bool(JsonRef v) {
  if (v.type() != JsonType::kBool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.bool_value();
}

Result<std::string> read_text(JsonRef v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string(v.string_value());
}

Result<std::optional<std::int64_t>> read_nullable_i64(JsonRef v) { return nullable<std::int64_t>(v, read_i64); }
Result<std::optional<std::int32_t>> read_nullable_i32(JsonRef v) { return nullable<std::int32_t>(v, read_i32); }
Result<std::optional<std::uint64_t>> read_nullable_u64(JsonRef v) { return nullable<std::uint64_t>(v, read_u64); }
Result<std::optional<double>> read_nullable_f64(JsonRef v) { return nullable<double>(v, read_f64); }
Result<std::optional<std::string>> read_nullable_text(JsonRef v) { return nullable<std::string>(v, read_text); }

Result<std::optional<std::string>> read_text_element(ElementCursor& c) { return read_element(c, read_text); }
Result<std::optional<std::uint64_t>> read_u64_element(ElementCursor& c) { return read_element(c, read_u64); }
Result<std::optional<std::int64_t>> next_integer_element(ElementCursor& c) { return read_element(c, read_i64); }
// The inner optional is empty for a JSON null, as read_nullable_u64 returns it; the outer one is
// added by read_element.
Result<std::optional<std::optional<std::uint64_t>>> next_optional_unsigned_element(ElementCursor& c) {
  return read_element(c, read_nullable_u64);
}
Result<std::optional<std::optional<double>>> read_nullable_f64_element(ElementCursor& c) {
  return read_element(c, read_nullable_f64);
}

// Returns the position of the chosen word in `words`. Accepted forms are the word itself, its
// zero-based position, or an object with that word as its single name. With the words `a` and `b`,
// the inputs `"b"`, `1` and `{"b":null}` all give 1.
Result<std::size_t> read_enum(JsonRef v, std::span<const std::string_view> words) {
  auto by_word = [&](JsonRef at, std::string_view word) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    return std::unexpected(unknown_variant(at, word, words));
  };
  switch (v.type()) {
    case JsonType::kString:
      return by_word(v, v.string_value());
    case JsonType::kUInt:
      if (v.uint_value() >= words.size()) {
        return std::unexpected(invalid_value(v, "variant index 0 <= i < " + std::to_string(words.size())));
      }
      return static_cast<std::size_t>(v.uint_value());
    case JsonType::kInt:
      // "-0" is read as a signed number but is the position 0 all the same.
      if (v.int_value() == 0 && !words.empty()) return std::size_t{0};
      return std::unexpected(invalid_type(v, "string or map"));
    case JsonType::kObject: {
      if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
      auto m = *v.members().begin();
      // The name node is passed along so that an unknown word is reported at the name and not at
      // the opening brace.
      auto idx = by_word(m.name, m.key());
      if (!idx) return idx;
      // The choices carry no data, so the value beside the word may only be null or an empty
      // object.
      bool unit = m.value.is_null() || (m.value.is_object() && m.value.size() == 0);
      if (!unit) return std::unexpected(invalid_type(m.value, "unit variant"));
      return idx;
    }
    default:
      return std::unexpected(invalid_type(v, "string or map"));
  }
}

// ---- records -------------------------------------------------------------

int RecordShape::match(std::string_view name) const {
  // Field names are tried before aliases, so a name that appears in both resolves to the field. An
  // alias returns the index of the field it stands for, and -1 means no match.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return static_cast<int>(i);
  }
  for (const FieldAlias& a : aliases) {
    if (a.name == name) return a.field;
  }
  return -1;
}

namespace detail {
namespace {
std::vector<std::string_view> field_names(const RecordShape& shape);
}
}  // namespace detail

// Like match, but an unknown name becomes an error located at `at`, which may be a different node
// from the one that supplied the name.
Result<int> RecordShape::match_strict(JsonRef at, std::string_view name) const {
  int idx = match(name);
  if (idx >= 0) return idx;
  auto list = detail::field_names(*this);
  return std::unexpected(unknown_field_named(at, name, list));
}

namespace detail {

namespace {

std::vector<std::string_view> field_names(const RecordShape& shape) {
  // A shape may supply its own list of names for messages; otherwise the field names are listed in
  // their declared order.
  if (!shape.names.empty()) return {shape.names.begin(), shape.names.end()};
  std::vector<std::string_view> out;
  out.reserve(shape.fields.size());
  for (const FieldSpec& f : shape.fields) out.push_back(f.name);
  return out;
}

std::string array_shape(const RecordShape& shape) {
  return std::string(shape.expecting) + " with " + std::to_string(shape.fields.size()) + " elements";
}

}  // namespace

namespace {

// Calls the thunk in the order the members appear, not in field order, so a thunk must not count
// on another field having been read. Absent fields that are not required get no call, and ctx
// keeps whatever it held for them.
template <class Range>
Status decode_object_members(JsonRef record, const Range& members, const RecordShape& shape, FieldThunk thunk,
                             void* ctx) {
  std::uint64_t seen = 0;
  for (const JsonMember& m : members) {
    int idx = shape.match(m.key());
    if (idx < 0) {
      if (shape.strict) {
        auto names = field_names(shape);
        return std::unexpected(unknown_field(m.name, names));
      }
      continue;
    }
    // One bit per field in a 64-bit mask, so a shape may have at most 64 fields; a larger index
    // would make the shift undefined. An alias sets the bit of its field, so giving a field under
    // both names counts as a duplicate.
    std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) return std::unexpected(duplicate_field(m.name, shape.fields[idx].name));
    seen |= bit;
    if (auto st = thunk(ctx, static_cast<std::size_t>(idx), m.value); !st) return st;
  }
  // Runs after all members are read, so an error from a thunk is reported ahead of a missing
  // field, and the first missing field in declared order is the one named.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
      return std::unexpected(missing_field(record, shape.fields[i].name));
    }
  }
  return {};
}

}  // namespace

// Decodes members the caller already holds as a span; `record` serves only to locate a missing
// field.
Status decode_members(JsonRef record, std::span<const JsonMember> members, const RecordShape& shape, FieldThunk thunk,
                      void* ctx) {
  return decode_object_members(record, members, shape, thunk, ctx);
}

// Reads a record from an object by name, or from an array by position unless the shape is
// object_only. `skip` drops that many leading array elements and has no effect on objects.
Status decode_record(JsonRef v, const RecordShape& shape, FieldThunk thunk, void* ctx, std::size_t skip) {
  const std::size_t nfields = shape.fields.size();
  if (v.is_object()) return decode_object_members(v, v.members(), shape, thunk, ctx);
  if (v.is_array() && !shape.object_only) {
    auto it = v.elements().begin();
    std::uint32_t left = v.size();
    for (; skip > 0 && left > 0; --skip, --left) ++it;
    // Taken after skipping, so lengths in messages leave out the skipped elements.
    const std::uint32_t given = left;
    std::size_t read = 0;
    for (std::size_t i = 0; i < nfields; ++i) {
      if (left == 0) {
        // Stricter than the object form: once the array runs out, anything but a kDefaulted field
        // fails, whereas an object fails just for kRequired ones.
        if (shape.fields[i].presence == Presence::kDefaulted) continue;
        return std::unexpected(invalid_length(v, read, array_shape(shape)));
      }
      if (auto st = thunk(ctx, i, *it); !st) return st;
      ++it;
      --left;
      ++read;
    }
    if (left != 0) {
      // Surplus elements are worded by source. A kDocument text reports the first extra element;
      // otherwise the length is reported, so three elements for two fields give "invalid length 3,
      // expected 2 elements in sequence".
      if (v.document().source() == JsonSource::kDocument) {
        return std::unexpected((*it).error("trailing characters"));
      }
      std::string expected = std::to_string(read) + (read == 1 ? " element in sequence" : " elements in sequence");
      return std::unexpected(invalid_length(v, given, expected));
    }
    return {};
  }
  return std::unexpected(invalid_type(v, shape.expecting));
}

}  // namespace detail

}  // namespace cme
