/*
 * Turns JSON text into its compact, name-sorted form in a single parse, appending to the caller's
 * string as the parser reports events. compact_json_text checks the text, runs the parser with a
 * CompactJsonSax and cuts the output back if the pass failed. Inside the handler a stack of frames
 * follows the open containers, while members_ and keys_ hold offsets for the members of open
 * objects, so an object can be sorted in place once its end arrives. compact_json_size_at_least
 * stands apart: it scans bytes without the parser and shares no state with the writer.
 */
#include "platform/json_compact.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The parser's events written out as they come. Scalars go through the generic
// writer (strings without anything to escape are copied as they are); an
// object whose members arrive out of order, repeated or edited is rewritten in
// place when it closes, so an ordered document is written in one pass.
class CompactJsonSax {
 public:
  using json = nlohmann::json;

  // writer_ appends to the same string as out_, so generic and direct output interleave in order.
  // `edit` is kept by reference and must outlive the pass.
  CompactJsonSax(std::string& out, const JsonTopLevelEdit& edit, std::size_t max_depth, std::size_t move_budget,
                 JsonEventTap* tap)
      : out_(out),
        writer_(nlohmann::detail::output_adapter<char>(out), ' ', json::error_handler_t::strict),
        edit_(edit),
        edited_(!edit.keep.empty() || !edit.drop.empty() || !edit.add.empty()),
        max_depth_(max_depth),
        move_budget_(move_budget),
        tap_(tap) {}

  bool null() {
    before_value();
    out_.append("null");
    return !tap_ || tap_->null();
  }
  bool boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
    return !tap_ || tap_->boolean(v);
  }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)) && (!tap_ || tap_->number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)) && (!tap_ || tap_->number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return scalar(json(v)) && (!tap_ || tap_->number_float(v));
  }
  bool string(json::string_t& v) {
    before_value();
    put_string(v);
    return !tap_ || tap_->string(v);
  }
  bool binary(json::binary_t&) { return false; }  // not part of JSON text
  bool start_object(std::size_t) { return open(true, '{') && (!tap_ || tap_->start_object()); }
  bool start_array(std::size_t) { return open(false, '[') && (!tap_ || tap_->start_array()); }
  bool end_array() {
    out_ += ']';
    frames_.pop_back();
    return !tap_ || tap_->end_array();
  }
  bool key(json::string_t& name) {
    Frame& f = frames_.back();
    if (!f.first) {
      // Only now is the previous member's end known: its value is fully written and the comma is
      // not yet there.
      members_.back().end = out_.size();
      out_ += ',';
    }
    f.first = false;
    // Edits touch the outermost object only, hence the test for one open frame. A dropped member
    // is still written, value and all, until reorder leaves it out.
    const bool dropped = frames_.size() == 1 && edited_ &&
                         ((!edit_.keep.empty() && !listed(edit_.keep, name)) || listed(edit_.drop, name));
    add_member(f, name, dropped);
    return !tap_ || tap_->key(name);
  }
  bool end_object() {
    Frame& f = frames_.back();
    if (members_.size() > f.member_begin) members_.back().end = out_.size();
    if (frames_.size() == 1 && edited_) {
      for (const auto& [name, value] : edit_.add) {
        // f.first is not updated for added members, so the member count decides: {} with two
        // additions gets one comma between them and none in front.
        if (members_.size() > f.member_begin) out_ += ',';
        add_member(f, name, false);
        out_.append(value);
        members_.back().end = out_.size();
      }
    }
    if (!f.ordered && !reorder(f)) return false;
    out_ += '}';
    // Nested objects share both buffers as stacks; cutting them back makes the parent's current
    // member the last again, which key() and add_member() rely on.
    members_.resize(f.member_begin);
    keys_.resize(f.key_begin);
    frames_.pop_back();
    return !tap_ || tap_->end_object();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Whether the document met the edit's condition (an object at the top).
  bool finished() const { return !edited_ || top_is_object_; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    bool ordered = true;  // members so far strictly ascending, none dropped
    std::size_t content_begin = 0;
    std::size_t member_begin = 0;
    std::size_t key_begin = 0;
  };
  // A member of an open object: its name in keys_ and its text in out_.
  struct Member {
    std::size_t key_at = 0, key_size = 0;
    std::size_t begin = 0, end = 0;
    bool dropped = false;
  };

  std::string_view key_of(const Member& m) const { return std::string_view(keys_).substr(m.key_at, m.key_size); }

  // Array elements get their comma here, since no event comes between them; in an object key() has
  // already written it.
  void before_value() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.object) return;  // the member's name is written
    if (!f.first) out_ += ',';
    f.first = false;
  }
  bool scalar(const json& v) {
    before_value();
    writer_.dump(v, false, false, 0);
    return true;
  }
  bool open(bool object, char bracket) {
    before_value();
    // With max_depth_ 2, the third bracket of [[[]]] finds two frames open, and 3 > 2 refuses it.
    if (frames_.size() + 1 > max_depth_) return false;
    if (frames_.empty()) top_is_object_ = object;
    out_ += bracket;
    frames_.push_back(Frame{object, true, true, out_.size(), members_.size(), keys_.size()});
    return true;
  }
  void put_string(std::string_view s) {
    // Bytes from 0x7F up count as plain because the generic writer, run here without ASCII
    // escaping, leaves them unchanged too.
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u != '"' && u != '\\';
    });
    if (!plain) {
      writer_.dump(json(std::string(s)), false, false, 0);
      return;
    }
    out_ += '"';
    out_.append(s);
    out_ += '"';
  }
  void add_member(Frame& f, std::string_view name, bool dropped) {
    // An equal name clears the flag as well, since a repeat has to be removed. The comparison is
    // by unsigned byte, so a name starting with 0xC3 sorts after "z".
    if (members_.size() > f.member_begin && !(key_of(members_.back()) < name)) f.ordered = false;
    if (dropped) f.ordered = false;
    members_.push_back(Member{keys_.size(), name.size(), out_.size(), 0, dropped});
    keys_.append(name);
    put_string(name);
    out_ += ':';
  }
  // Rewrites the members of `f` in ascending name order, the last of equal
  // names kept, dropped ones left out.
  bool reorder(const Frame& f) {
    // Each rewrite is charged the object's whole content, 11 bytes for {"b":1,"a":2}, because
    // unordered nesting copies the innermost bytes again at every level.
    moved_ += out_.size() - f.content_begin;
    if (moved_ > move_budget_) return false;
    order_.clear();
    for (std::size_t i = f.member_begin; i < members_.size(); ++i) {
      if (!members_[i].dropped) order_.push_back(i);
    }
    // Stability keeps repeated names in arrival order, so skipping an entry whose successor has
    // the same name leaves the last: a:1, b:0, a:2 sorts to a:1, a:2, b:0, and a:1 is skipped.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return key_of(members_[a]) < key_of(members_[b]); });
    scratch_.clear();
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const Member& m = members_[order_[k]];
      if (k + 1 < order_.size() && key_of(members_[order_[k + 1]]) == key_of(m)) continue;
      if (!scratch_.empty()) scratch_ += ',';
      scratch_.append(out_, m.begin, m.end - m.begin);
    }
    // Members of enclosing objects begin before content_begin, and the one now open has no end
    // yet, so shrinking the output spoils none of their offsets.
    out_.resize(f.content_begin);
    out_.append(scratch_);
    return true;
  }

  std::string& out_;
  nlohmann::detail::serializer<json> writer_;
  const JsonTopLevelEdit& edit_;
  const bool edited_;
  const std::size_t max_depth_;
  const std::size_t move_budget_;
  JsonEventTap* const tap_;
  std::size_t moved_ = 0;
  bool top_is_object_ = false;
  std::vector<Frame> frames_;
  std::vector<Member> members_;
  std::string keys_;
  std::vector<std::size_t> order_;
  std::string scratch_;
};

}  // namespace

bool compact_json_text(std::string_view text, std::string& out, const JsonTopLevelEdit& edit,
                       std::size_t max_depth, JsonEventTap* tap) {
  const std::size_t mark = out.size();
  if (!json_byte_order_mark_error(text).empty()) return false;
  bool ok = false;
  try {
    // The move budget is four times the text plus 1 MiB: a 10 MiB text may move 41 MiB in total.
    CompactJsonSax sax(out, edit, max_depth, 4 * text.size() + (std::size_t{1} << 20), tap);
    // The library's lexer takes a NUL byte as the end of input, so strict parsing alone would not
    // notice what follows one.
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true) && sax.finished() &&
         json_trailing_nul_error(text).empty();
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) out.resize(mark);
  return ok;
}

// For {"a" : 1.50} this counts 7: three for the quoted name, one for the number and one each for
// the braces and the colon. The writer gives {"a":1.5}, 9 bytes.
std::size_t compact_json_size_at_least(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      n += 2;  // the quotes
      // An unclosed string or a cut-off escape can carry i past the end, so the bound is tested
      // before each read.
      for (++i; i < text.size() && text[i] != '"'; ++n) {
        // An escape writes at least one byte (a \u one of a pair writes two of four).
        i += text[i] != '\\' ? 1 : (i + 1 < text.size() && text[i + 1] == 'u') ? 6 : 2;
      }
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ++n;  // "1e2" may be written "100.0", "100000000000000000000" as "1e+20"
      while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == '.' || text[i] == 'e' ||
                                 text[i] == 'E' || (text[i] >= '0' && text[i] <= '9'))) {
        ++i;
      }
    } else {
      ++n;
      ++i;
    }
  }
  return n;
}

}  // namespace orv
