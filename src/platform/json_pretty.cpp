#include "platform/json_pretty.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Writes checked JSON text pretty-printed. Arrays and objects are found by
// one pass that notes where each ends; an object's members are then listed
// (name and where the value starts), put in name order and written one by
// one, each value read again from its place in the text.
class PrettyJsonWriter {
 public:
  PrettyJsonWriter(std::string_view text, const JsonPieceSink& sink) : text_(text), sink_(sink) {}

  // Notes the start and end of every array and object.
  void index() {
    std::vector<std::uint32_t> open;
    bool in_string = false;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        open.push_back(static_cast<std::uint32_t>(starts_.size()));
        starts_.push_back(static_cast<std::uint32_t>(i));
        ends_.push_back(0);
      } else if (c == '}' || c == ']') {
        ends_[open.back()] = static_cast<std::uint32_t>(i + 1);
        open.pop_back();
      }
    }
  }

  bool write_document() {
    if (!value(skip_blank(0), 0)) return false;
    return flush();
  }

 private:
  // A member of an open object: its name (a piece of the text, or decoded in
  // names_) and where its value starts.
  struct Member {
    std::uint32_t name_at = 0;
    std::uint32_t name_size = 0;
    std::uint32_t value_at = 0;
    bool decoded = false;
  };

  std::string_view name_of(const Member& m) const {
    return m.decoded ? std::string_view(names_).substr(m.name_at, m.name_size) : text_.substr(m.name_at, m.name_size);
  }

  std::size_t skip_blank(std::size_t p) const {
    while (p < text_.size() && json_blank(text_[p])) ++p;
    return p;
  }
  // `p` at an opening quote: one past the closing quote.
  std::size_t string_end(std::size_t p) const {
    for (++p; p < text_.size(); ++p) {
      if (text_[p] == '\\') {
        ++p;
      } else if (text_[p] == '"') {
        return p + 1;
      }
    }
    return text_.size();
  }
  std::size_t value_end(std::size_t p) const {
    const char c = text_[p];
    if (c == '{' || c == '[') {
      auto at = std::lower_bound(starts_.begin(), starts_.end(), static_cast<std::uint32_t>(p));
      return ends_[static_cast<std::size_t>(at - starts_.begin())];
    }
    if (c == '"') return string_end(p);
    while (p < text_.size() && text_[p] != ',' && text_[p] != ']' && text_[p] != '}' && !json_blank(text_[p])) ++p;
    return p;
  }

  void put(std::string_view s) {
    while (!s.empty() && !stopped_) {
      const std::size_t room = kPieceBytes - std::min(kPieceBytes, out_.size());
      const std::size_t take = std::min(room, s.size());
      out_.append(s.substr(0, take));
      s.remove_prefix(take);
      if (out_.size() >= kPieceBytes) flush();
    }
  }
  bool flush() {
    if (!stopped_ && !out_.empty() && !sink_(out_)) stopped_ = true;
    out_.clear();
    return !stopped_;
  }
  void indent(std::size_t level) {
    static constexpr std::string_view kSpaces = "                                                                ";
    for (std::size_t n = level * 2; n > 0;) {
      const std::size_t take = std::min(n, kSpaces.size());
      put(kSpaces.substr(0, take));
      n -= take;
    }
  }
  // A scalar token as the generic writer gives it: read and written again.
  bool put_rewritten(std::string_view token) {
    try {
      put(nlohmann::json::parse(token).dump());
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  // A string token stands as it is when it holds no escape (checked text has
  // no raw control characters); integers that the generic writer gives back
  // digit for digit do too: up to 19 digits, or a minus and up to 18 ("-0"
  // becomes "0"). Anything else is rewritten.
  bool put_scalar(char first, std::string_view token) {
    bool as_is = false;
    if (first == '"') {
      as_is = token.find('\\') == std::string_view::npos;
    } else {
      const bool negative = first == '-';
      const std::string_view digits = negative ? token.substr(1) : token;
      as_is = !digits.empty() && digits.size() <= (negative ? 18u : 19u) &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
              !(negative && digits == "0");
    }
    if (!as_is) return put_rewritten(token);
    put(token);
    return true;
  }

  bool value(std::size_t at, std::size_t level) {
    const char c = text_[at];
    if (c == '{') return object(at, level);
    if (c == '[') return array(at, level);
    const std::size_t end = value_end(at);
    const std::string_view token = text_.substr(at, end - at);
    if (c == 't' || c == 'f' || c == 'n') {
      put(token);
      return !stopped_;
    }
    return put_scalar(c, token) && !stopped_;
  }

  bool array(std::size_t at, std::size_t level) {
    std::size_t p = skip_blank(at + 1);
    if (text_[p] == ']') {
      put("[]");
      return !stopped_;
    }
    put("[\n");
    for (bool first = true;; first = false) {
      if (!first) put(",\n");
      indent(level + 1);
      if (!value(p, level + 1)) return false;
      p = skip_blank(value_end(p));
      if (text_[p] != ',') break;
      p = skip_blank(p + 1);
    }
    put("\n");
    indent(level);
    put("]");
    return !stopped_;
  }

  bool object(std::size_t at, std::size_t level) {
    std::size_t p = skip_blank(at + 1);
    if (text_[p] == '}') {
      put("{}");
      return !stopped_;
    }
    const std::size_t begin = members_.size();
    const std::size_t names_mark = names_.size();
    for (;;) {
      const std::size_t name_end = string_end(p);
      const std::string_view token = text_.substr(p, name_end - p);
      Member m;
      if (token.find('\\') == std::string_view::npos) {
        m.name_at = static_cast<std::uint32_t>(p + 1);
        m.name_size = static_cast<std::uint32_t>(token.size() - 2);
      } else {
        try {
          const std::string decoded = nlohmann::json::parse(token).get<std::string>();
          m.name_at = static_cast<std::uint32_t>(names_.size());
          m.name_size = static_cast<std::uint32_t>(decoded.size());
          m.decoded = true;
          names_ += decoded;
        } catch (const std::exception&) {
          return false;
        }
      }
      p = skip_blank(skip_blank(name_end) + 1);  // past the ':'
      m.value_at = static_cast<std::uint32_t>(p);
      members_.push_back(m);
      p = skip_blank(value_end(p));
      if (text_[p] != ',') break;
      p = skip_blank(p + 1);
    }
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(begin);
    // By name, then by place in the text (values start in text order).
    std::sort(first, members_.end(), [&](const Member& a, const Member& b) {
      const int order = name_of(a).compare(name_of(b));
      return order != 0 ? order < 0 : a.value_at < b.value_at;
    });
    put("{\n");
    bool written = false;
    for (std::size_t i = begin; i < members_.size(); ++i) {
      // Of equal names the last one stands.
      if (i + 1 < members_.size() && name_of(members_[i + 1]) == name_of(members_[i])) continue;
      if (written) put(",\n");
      written = true;
      indent(level + 1);
      const Member m = members_[i];
      if (m.decoded) {
        try {
          put(nlohmann::json(std::string(name_of(m))).dump());
        } catch (const std::exception&) {
          return false;
        }
      } else {
        put("\"");
        put(name_of(m));
        put("\"");
      }
      put(": ");
      if (!value(m.value_at, level + 1)) return false;
    }
    members_.resize(begin);
    names_.resize(names_mark);
    put("\n");
    indent(level);
    put("}");
    return !stopped_;
  }

  std::string_view text_;
  const JsonPieceSink& sink_;
  std::vector<std::uint32_t> starts_, ends_;
  std::vector<Member> members_;
  std::string names_;
  std::string out_;
  bool stopped_ = false;
};

}  // namespace

bool write_pretty_json_text(std::string_view text, const JsonPieceSink& sink, std::size_t max_depth) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  // No deeper than the writer below may recurse; then one value as the
  // document readers take it (no byte-order mark, which the generic parser
  // would skip, no NUL, which it would take for the end), read without
  // building it (the check does not recurse).
  if (!json_nesting_error(text, max_depth).empty()) return false;
  try {
    if (!json_text_accepted(text)) return false;
  } catch (const std::exception&) {
    return false;
  }
  PrettyJsonWriter writer(text, sink);
  writer.index();
  return writer.write_document();
}

}  // namespace orv
