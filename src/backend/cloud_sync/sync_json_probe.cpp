/*
 * Looks up a few member paths in a JSON text from parser events, without building a tree. The
 * handler keeps one frame for each open container and the member names that lead to the current
 * value, and fills a result slot when those names equal an asked path. The plain probe lets the
 * nlohmann parser drive the handler, while the compacting probe hands it to the compact writer
 * through an adapter. Both reset the results before the pass, and the handler only refers to the
 * split paths and the results, so these must outlive it.
 */
#include "backend/cloud_sync/sync_json_probe.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/json_compact.hpp"

namespace orv::cloud_sync {
namespace {

// The longest path, in names, that can match. An object opened inside three others is tracked and
// supplies the fourth name; one opened inside four is not, so a longer asked path stays kMissing.
constexpr std::size_t kProbeMaxDepth = 4;

// The event handler: keeps the member names of the open objects while the
// nesting is shallow enough to matter, and compares the current path with the
// asked ones only there.
class SyncJsonProbeSax {
 public:
  using json = nlohmann::json;
  SyncJsonProbeSax(std::span<const std::vector<std::string>> paths, std::vector<JsonProbeValue>& out,
                   std::size_t max_depth)
      : paths_(paths), out_(out), max_depth_(max_depth) {}

  bool null() { return value(JsonProbeValue::Kind::kNull); }
  bool boolean(bool v) {
    if (auto* slot = match()) {
      *slot = JsonProbeValue{JsonProbeValue::Kind::kBool, {}, 0, v};
    }
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    // A negative number is stored as its unsigned bit pattern, -1 as 2^64-1, so `number` means
    // something only when the kind is kUnsigned. A zero that arrives as a signed value counts as
    // kUnsigned.
    return value(v < 0 ? JsonProbeValue::Kind::kNegative : JsonProbeValue::Kind::kUnsigned, static_cast<uint64_t>(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return value(JsonProbeValue::Kind::kUnsigned, v); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(JsonProbeValue::Kind::kFloat); }
  bool string(json::string_t& v) {
    // On a match the text is moved out, not copied, so whoever raised the event must not count on
    // the string afterwards.
    if (auto* slot = match()) {
      *slot = JsonProbeValue{JsonProbeValue::Kind::kString, std::move(v), 0, false};
    }
    return true;
  }
  bool binary(json::binary_t&) { return value(JsonProbeValue::Kind::kNull); }
  bool start_object(std::size_t) {
    // Returning false stops the pass and makes the probe fail. With a `max_depth` of 1, {"a":1}
    // passes and {"a":[1]} is refused; with 0 only a bare scalar passes.
    if (frames_.size() >= max_depth_) return false;
    // The slot is looked up before the frame is pushed, because the object is a value of the
    // container around it and match() compares the number of names with the number of open frames.
    if (auto* slot = match()) *slot = JsonProbeValue{JsonProbeValue::Kind::kObject};
    frames_.push_back(Frame{false, shallow_path()});
    return true;
  }
  bool key(json::string_t& name) {
    Frame& f = frames_.back();
    if (f.tracked) {
      // Drops the name of the previous sibling and anything deeper. In {"o":{"b":1,"c":2}} two
      // frames are open at "c", so [o, b] shrinks to [o] and becomes [o, c].
      keys_.resize(frames_.size() - 1);
      keys_.push_back(name);
      // A repeated member replaces the earlier one: forget what was noted
      // beneath it.
      forget_below();
      f.has_key = true;
    }
    return true;
  }
  bool end_object() {
    close_frame();
    return true;
  }
  bool start_array(std::size_t) {
    if (frames_.size() >= max_depth_) return false;
    if (auto* slot = match()) *slot = JsonProbeValue{JsonProbeValue::Kind::kArray};
    frames_.push_back(Frame{true, false});
    return true;
  }
  bool end_array() {
    close_frame();
    return true;
  }
  // Malformed text ends the pass with false; the exception is handed in only as a description and
  // is not thrown.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool array = false;
    bool tracked = false;  // an object reached through object members only, shallow enough
    bool has_key = false;
  };

  // Whether a new object opened here is still on a path worth following.
  bool shallow_path() const {
    // The outermost object is tracked, and below it a new object is tracked only if its parent is.
    // One array or one level too many therefore switches off everything beneath it.
    if (frames_.empty()) return true;
    const Frame& f = frames_.back();
    return !f.array && f.tracked && f.has_key && frames_.size() < kProbeMaxDepth;
  }
  // The slot of the value that starts now, when its path is asked for.
  JsonProbeValue* match() {
    if (frames_.empty()) return nullptr;  // the document itself
    const Frame& f = frames_.back();
    // A value can match only as a direct member of a tracked object, with one name for each open
    // frame: "/o/b" is compared when two objects are open and the names are [o, b].
    if (f.array || !f.tracked || !f.has_key || keys_.size() != frames_.size()) return nullptr;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == keys_) return &out_[i];
    }
    return nullptr;
  }
  void forget_below() {
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      const auto& p = paths_[i];
      // Only paths longer than the current one are reset. A second "o" clears the slot of "/o/b",
      // while the slot of "/o" itself is overwritten by the value that follows.
      if (p.size() > keys_.size() && std::equal(keys_.begin(), keys_.end(), p.begin())) out_[i] = JsonProbeValue{};
    }
  }
  bool value(JsonProbeValue::Kind kind, uint64_t number = 0) {
    if (auto* slot = match()) *slot = JsonProbeValue{kind, {}, number, false};
    return true;
  }
  void close_frame() {
    frames_.pop_back();
    // Leaves the name of the enclosing member in place until the next key replaces it: closing the
    // object under "o" turns [o, b] into [o].
    if (keys_.size() > frames_.size()) keys_.resize(frames_.size());
  }

  std::span<const std::vector<std::string>> paths_;
  std::vector<JsonProbeValue>& out_;
  std::size_t max_depth_;
  std::vector<Frame> frames_;
  std::vector<std::string> keys_;
};

// The probe fed by the compact writer's pass.
class SyncJsonProbeTap final : public JsonEventTap {
 public:
  explicit SyncJsonProbeTap(SyncJsonProbeSax& sax) : sax_(sax) {}
  bool null() override { return sax_.null(); }
  bool boolean(bool v) override { return sax_.boolean(v); }
  bool number_integer(std::int64_t v) override { return sax_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) override { return sax_.number_unsigned(v); }
  // The handler ignores the source text of a float and the element counts of containers, so empty
  // text and 0 stand in for them here.
  bool number_float(double v) override { return sax_.number_float(v, {}); }
  bool string(std::string& v) override { return sax_.string(v); }
  bool start_object() override { return sax_.start_object(0); }
  bool key(std::string& name) override { return sax_.key(name); }
  bool end_object() override { return sax_.end_object(); }
  bool start_array() override { return sax_.start_array(0); }
  bool end_array() override { return sax_.end_array(); }

 private:
  SyncJsonProbeSax& sax_;
};

// Turns "/o/c/d" into [o, c, d]. The first character is dropped unchecked, so a path has to start
// with '/'. An empty path gives no names and cannot match, and a member name that itself contains
// '/' cannot be asked for.
std::vector<std::vector<std::string>> split_probe_paths(std::span<const std::string_view> paths) {
  std::vector<std::vector<std::string>> split;
  split.reserve(paths.size());
  for (std::string_view p : paths) {
    std::vector<std::string> names;
    while (!p.empty()) {
      p.remove_prefix(1);  // the leading '/'
      const auto end = p.find('/');
      names.emplace_back(p.substr(0, end));
      // The rest keeps its '/', which the next round removes.
      p = end == std::string_view::npos ? std::string_view() : p.substr(end);
    }
    split.push_back(std::move(names));
  }
  return split;
}

}  // namespace

bool probe_json_members(std::string_view bytes, std::span<const std::string_view> paths,
                        std::vector<JsonProbeValue>& out, std::size_t max_depth) {
  const auto split = split_probe_paths(paths);
  out.assign(paths.size(), JsonProbeValue{});
  SyncJsonProbeSax sax(split, out, max_depth);
  // The parser skips a leading byte-order mark and stops at a NUL, so both are checked around it.
  // The final `true` makes it refuse any other text after the value. A refused mark ends the chain
  // before parsing, with the results still kMissing.
  return json_byte_order_mark_error(bytes).empty() &&
         nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, true) &&
         json_trailing_nul_error(bytes).empty();
}

bool probe_json_members_compacting(std::string_view bytes, std::span<const std::string_view> paths,
                                   std::vector<JsonProbeValue>& out, std::string& text,
                                   const JsonTopLevelEdit& edit, std::size_t max_depth) {
  const auto split = split_probe_paths(paths);
  out.assign(paths.size(), JsonProbeValue{});
  SyncJsonProbeSax sax(split, out, max_depth);
  SyncJsonProbeTap tap(sax);
  // The handler and the writer get the same depth limit, so neither accepts nesting that the other
  // refuses.
  return compact_json_text(bytes, text, edit, max_depth, &tap);
}

}  // namespace orv::cloud_sync
