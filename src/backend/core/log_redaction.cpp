#include "backend/core/log_redaction.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_extract.hpp"
#include "platform/text_encoding.hpp"

// File-local helpers live in their own namespace: unity batches join this file
// with its neighbours.
namespace orv::redaction_detail {
namespace {

using Json = nlohmann::json;

// Secret words; the last two mask a line's rest in their unquoted `word:` form.
constexpr std::array<std::string_view, 8> kSecretWords = {"token",  "password", "passwd",        "pwd",
                                                          "secret", "api_key",  "authorization", "cookie"};
constexpr size_t kFirstRestOfLineWord = 6;
constexpr size_t kShortestSecretWord = 3;
constexpr std::string_view kMask = "[redacted]";
constexpr std::string_view kMaskJson = "\"[redacted]\"";

// The longest quoted name the line rule reads as one (the JSON rule has no bound).
constexpr size_t kQuotedNameMax = 64;

constexpr size_t npos = std::string_view::npos;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lower_into(std::string& dst, std::string_view s) {
  dst.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) dst[i] = ascii_lower(s[i]);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when the first non-blank character opens an object or an array.
bool starts_with_container(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && is_blank(t[i])) ++i;
  return i < t.size() && (t[i] == '{' || t[i] == '[');
}

// Appends `text` with every occurrence of `token` (not empty) replaced by the mask.
void append_masked_token(std::string& out, std::string_view text, std::string_view token) {
  size_t pos = 0;
  for (size_t at; (at = text.find(token, pos)) != npos; pos = at + token.size()) {
    out.append(text.substr(pos, at - pos));
    out.append(kMask);
  }
  out.append(text.substr(pos));
}

// ---- Lines ------------------------------------------------------------------
//
// A line's masks are applied as a sequence: robot and webhook addresses, each
// present secret word in the list's order, then the Bearer credential, then API keys, then URL
// signatures, then "/Users/", then "/home/"; each step works on the previous
// step's result. One scan of the line tells which steps have anything to do;
// most lines need none.

bool run_end(char c) { return c == '\t' || c == ' ' || c == '&' || c == ',' || c == ']' || c == '}'; }

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool key_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool param_char(char c) { return key_char(c) || c == '.'; }

// An API key: "sk-" and at least this many key characters after it.
constexpr size_t kApiKeyMinTail = 16;

// Whether a query parameter of this (lower-case) name carries a URL signature.
bool signature_param(std::string_view name) {
  return name == "sign" || name == "sig" || name.ends_with("signature");
}

bool is_name_blank(char c) { return c == ' ' || c == '\t'; }

// Where the masked run of an occurrence of a secret word at `at` in `lower`
// begins and where its value begins, when the occurrence is one of the forms:
// a quoted name (double or single quotes, at most kQuotedNameMax letters,
// digits, '_', '-' or '.') holding the word, then ':'; or the word itself,
// then '=' or ':' (`colon` tells the last). Blanks may stand before the sign
// and after it. None when the occurrence is not a form.
struct WordForm {
  size_t begin, value;
  bool colon;
};
std::optional<WordForm> word_form_at(std::string_view lower, size_t at, size_t word_size, size_t floor) {
  auto skip_blanks = [&](size_t i) {
    while (i < lower.size() && is_name_blank(lower[i])) ++i;
    return i;
  };
  size_t close = at + word_size;
  while (close < lower.size() && close - at < kQuotedNameMax && param_char(lower[close])) ++close;
  if (close < lower.size() && (lower[close] == '"' || lower[close] == '\'')) {
    size_t open = at;
    while (open > floor && at - open < kQuotedNameMax && param_char(lower[open - 1])) --open;
    const size_t sign = skip_blanks(close + 1);
    if (open > floor && lower[open - 1] == lower[close] && close - open <= kQuotedNameMax && sign < lower.size() &&
        lower[sign] == ':')
      return WordForm{open - 1, skip_blanks(sign + 1), false};
  }
  const size_t sign = skip_blanks(at + word_size);
  if (sign < lower.size() && (lower[sign] == '=' || lower[sign] == ':'))
    return WordForm{at, skip_blanks(sign + 1), lower[sign] == ':'};
  return std::nullopt;
}

// One secret word's forms masked from `line` into `out`; false (out untouched)
// when none occurs. `lower` is the lower-cased line. Each form becomes the
// mask up to its value's end (the first tab, space, '&', ',', ']' or '}'),
// or, with `rest_of_line`, the unquoted `word:` form up to the line's end.
bool mask_word_step(std::string_view line, std::string_view lower, std::string_view word, bool rest_of_line,
                    std::string& out) {
  size_t pos = 0;
  bool masked = false;
  for (size_t at = lower.find(word); at != npos; at = lower.find(word, at + 1)) {
    if (at < pos) continue;
    const auto form = word_form_at(lower, at, word.size(), pos);
    if (!form) continue;
    if (!masked) out.clear();
    masked = true;
    out.append(line.substr(pos, form->begin - pos));
    size_t end = form->value;
    if (form->colon && rest_of_line) {
      end = line.size();
    } else {
      while (end < line.size() && !run_end(line[end])) ++end;
    }
    out.append(kMask);
    pos = end;
    if (pos >= line.size()) break;
    at = pos - 1;  // the next search starts at pos
  }
  if (!masked) return false;
  if (pos < line.size()) out.append(line.substr(pos));
  return true;
}

// The credential after "Bearer " (any case) masked; false when there is none.
bool mask_bearer_step(std::string_view line, std::string_view lower, std::string& out) {
  size_t at = lower.find("bearer ");
  if (at == npos) return false;
  out.clear();
  size_t pos = 0;
  for (; at != npos; at = lower.find("bearer ", pos)) {
    const size_t start = at + 7;
    size_t end = start;
    while (end < line.size() && !run_end(line[end]) && line[end] != '"' && line[end] != '\'') ++end;
    out.append(line.substr(pos, start - pos));
    const std::string_view credential = line.substr(start, end - start);
    out.append(!credential.empty() && credential != kMask ? kMask : credential);
    pos = end;
  }
  out.append(line.substr(pos));
  return true;
}

// Each API key ("sk-" and at least 16 letters, digits, '-' or '_', not the
// end of a longer word) masked whole; false when there is none.
bool mask_api_key_step(std::string_view line, std::string& out) {
  bool any = false;
  size_t pos = 0;
  for (size_t at = line.find("sk-"); at != npos; at = line.find("sk-", at + 1)) {
    if (at > 0 && key_char(line[at - 1])) continue;
    size_t end = at + 3;
    while (end < line.size() && key_char(line[end])) ++end;
    if (end - at - 3 < kApiKeyMinTail) continue;
    if (!any) out.clear();
    any = true;
    out.append(line.substr(pos, at - pos));
    out.append(kMask);
    pos = end;
    at = end - 1;
  }
  if (any) out.append(line.substr(pos));
  return any;
}

// Each URL signature parameter (`sign=`, `sig=` or a name ending in
// "signature", as in `q-signature=` and `X-Amz-Signature=`, any case) masked
// with its value up to the run's end; false when there is none. `lower` is
// the lower-cased line.
bool mask_signature_step(std::string_view line, std::string_view lower, std::string& out) {
  bool any = false;
  size_t pos = 0;
  for (size_t eq = line.find('='); eq != npos; eq = line.find('=', eq + 1)) {
    size_t start = eq;
    while (start > pos && param_char(line[start - 1])) --start;
    if (!signature_param(lower.substr(start, eq - start))) continue;
    size_t end = eq + 1;
    while (end < line.size() && !run_end(line[end])) ++end;
    if (!any) out.clear();
    any = true;
    out.append(line.substr(pos, start - pos));
    out.append(kMask);
    pos = end;
    if (end == line.size()) break;
    eq = end;
  }
  if (any) out.append(line.substr(pos));
  return any;
}

// The user name after `marker` masked as "<user>"; false when there is none.
bool mask_home_step(std::string_view line, std::string_view marker, std::string& out) {
  size_t at = line.find(marker);
  if (at == npos) return false;
  out.clear();
  size_t pos = 0;
  for (; at != npos; at = line.find(marker, pos)) {
    out.append(line.substr(pos, at - pos));
    out.append(marker);
    out.append("<user>");
    size_t end = at + marker.size();
    while (end < line.size()) {
      const char c = line[end];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == '/') break;
      ++end;
    }
    pos = end;
  }
  out.append(line.substr(pos));
  return true;
}

// Robot and webhook addresses carry their secret in the path (Feishu's
// /open-apis/bot/v2/hook/<id>, DingTalk's ?access_token=, Slack's
// /services/...): an http(s) address whose host is a Feishu, Lark or DingTalk
// host, or whose host or path names a hook ("webhook", "hooks"), keeps its
// scheme and host, and everything after them up to the address's end becomes
// "/[redacted]".
constexpr std::array<std::string_view, 3> kRobotHosts = {"feishu.cn", "larksuite.com", "dingtalk.com"};

// An address ends at a blank or control byte, a quote, an angle bracket or a backslash.
bool url_end(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`';
}

// Whether the (lower-case) authority names a robot host or a hook.
bool robot_authority(std::string_view authority) {
  std::string_view host = authority.substr(authority.rfind('@') == npos ? 0 : authority.rfind('@') + 1);
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  for (auto robot : kRobotHosts)
    if (host == robot || (host.size() > robot.size() && host.ends_with(robot) &&
                          host[host.size() - robot.size() - 1] == '.'))
      return true;
  return host.find("hook") != npos;
}

// Each robot or webhook address masked after its host; false when there is
// none. `lower` is the lower-cased line.
bool mask_hook_url_step(std::string_view line, std::string_view lower, std::string& out) {
  bool any = false;
  size_t pos = 0;
  for (size_t at = lower.find("http"); at != npos; at = lower.find("http", at + 1)) {
    size_t authority = at + 4;
    if (authority < lower.size() && lower[authority] == 's') ++authority;
    if (lower.substr(authority, 3) != "://") continue;
    authority += 3;
    size_t rest = authority;
    while (rest < line.size() && !url_end(line[rest]) && line[rest] != '/' && line[rest] != '?' && line[rest] != '#')
      ++rest;
    size_t end = rest;
    while (end < line.size() && !url_end(line[end])) ++end;
    if (rest == authority || rest == end) continue;
    if (!robot_authority(lower.substr(authority, rest - authority)) &&
        lower.substr(rest, end - rest).find("hook") == npos)
      continue;
    if (!any) out.clear();
    any = true;
    out.append(line.substr(pos, rest - pos));
    out.push_back('/');
    out.append(kMask);
    pos = end;
    at = end - 1;
  }
  if (any) out.append(line.substr(pos));
  return any;
}

// Buffers of the line steps, kept by each thread between lines.
struct LineScratch {
  std::string lower, a, b;
};

void append_redacted_line(std::string& out, std::string_view line) {
  // Each step's patterns hold "=" or ":" (the words), a blank (the Bearer
  // credential) or "/" (the home folders): a step whose character is absent
  // cannot match. Most short texts hold none of them.
  // API keys hold "sk-", URL signatures "=".
  const bool word_chars = line.find_first_of("=:") != npos;
  const bool blank = line.find(' ') != npos;
  const bool slash = line.find('/') != npos;
  const bool api_key = line.find("sk-") != npos;
  if (!word_chars && !blank && !slash && !api_key) {
    out.append(line);
    return;
  }
  thread_local LineScratch s;
  std::array<bool, kSecretWords.size()> words{};
  bool any = false, bearer = false, signature = false, hook_url = false;
  if (word_chars || blank) {
    lower_into(s.lower, line);
    hook_url = slash && s.lower.find("://") != npos;
    if (word_chars)
      for (size_t i = 0; i < kSecretWords.size(); ++i) any |= words[i] = s.lower.find(kSecretWords[i]) != npos;
    bearer = blank && s.lower.find("bearer ") != npos;
    signature = line.find('=') != npos && s.lower.find("sig") != npos;
  }
  const bool users = slash && line.find("/Users/") != npos;
  const bool home = slash && line.find("/home/") != npos;
  if (!any && !bearer && !api_key && !signature && !users && !home && !hook_url) {
    out.append(line);
    return;
  }
  // Each step reads `cur` and writes the other buffer; `lower` follows `cur`.
  std::string_view cur = line;
  std::string* next = &s.a;
  std::string* spare = &s.b;
  bool lower_current = true;
  auto advance = [&] {
    cur = *next;
    std::swap(next, spare);
    lower_current = false;
  };
  if (hook_url && mask_hook_url_step(cur, s.lower, *next)) advance();
  for (size_t i = 0; i < kSecretWords.size(); ++i) {
    if (!words[i]) continue;
    if (!lower_current) lower_into(s.lower, cur), lower_current = true;
    if (mask_word_step(cur, s.lower, kSecretWords[i], i >= kFirstRestOfLineWord, *next)) advance();
  }
  if (bearer) {
    if (!lower_current) lower_into(s.lower, cur), lower_current = true;
    if (mask_bearer_step(cur, s.lower, *next)) advance();
  }
  if (api_key && mask_api_key_step(cur, *next)) advance();
  if (signature) {
    if (!lower_current) lower_into(s.lower, cur), lower_current = true;
    if (mask_signature_step(cur, s.lower, *next)) advance();
  }
  if (users && mask_home_step(cur, "/Users/", *next)) advance();
  if (home && mask_home_step(cur, "/home/", *next)) advance();
  out.append(cur);
}

// ---- JSON -------------------------------------------------------------------
//
// A document is read once, left to right, and written compact as it is read.
// Each object's members are recorded (name, sort name, span of `"name":value`
// in the output); when the object closes out of order, its members are
// rewritten sorted, the last of equal names kept. A member with a secret name
// gets "[redacted]" while its value is still checked (silently). Strings are
// decoded, redacted as text and written escaped the way a generic dump
// writes them; numbers are written in the generic parse-then-dump form.

void append_redacted(std::string& out, std::string_view text, std::string_view token);

bool secret_name(std::string_view name) {
  if (name.size() < kShortestSecretWord) return false;
  for (size_t i = 0; i + kShortestSecretWord <= name.size(); ++i) {
    const char c = ascii_lower(name[i]);
    if (c != 't' && c != 'p' && c != 's' && c != 'a' && c != 'c') continue;
    for (auto w : kSecretWords) {
      if (w[0] != c || i + w.size() > name.size()) continue;
      size_t k = 1;
      while (k < w.size() && ascii_lower(name[i + k]) == w[k]) ++k;
      if (k == w.size()) return true;
    }
  }
  return false;
}

// Length of the well-formed UTF-8 sequence at p (0 when there is none).
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  auto in = [&](size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  const unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// `s` as a JSON string the way a generic dump writes it: short escapes, other
// control characters as \u00xx, everything else raw (ill-formed UTF-8, which
// only a run token cutting a character can leave, is handed to the dump).
void append_json_string(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  out.push_back('"');
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  const unsigned char* run = b;
  for (const unsigned char* p = b; p < e;) {
    const unsigned c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8_sequence(p, e);
      if (n == 0) {
        out.resize(mark);
        out.append(Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
      }
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(e - run));
  out.push_back('"');
}

// Where a member's name lives: in the document text or in the arena.
struct NameRef {
  bool in_arena = false;
  size_t offset = 0, size = 0;
};

struct Member {
  NameRef name, sort_name;  // the sort name is the name as written: redacted
  size_t begin = 0, end = 0;  // `"name":value` in the output
};

struct Frame {
  bool object = false;
  bool silent = false;        // inside a masked value: checked, not written
  bool renamed = false;       // a member name was redacted
  size_t content_begin = 0;   // output offset after the opening bracket
  size_t first_member = 0;
  size_t arena_size = 0;
};

// Working storage of one document reader, kept by each thread between lines;
// a string holding a nested document uses the next level's.
struct JsonScratch {
  std::vector<Frame> frames;
  std::vector<Member> members;
  std::vector<uint32_t> order;
  std::string arena, name_buf, string_buf, token_buf, redacted_buf, rewrite_buf;
};

class JsonRedactor {
 public:
  JsonRedactor(std::string_view text, std::string_view token, std::string& out)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), token_(token), out_(out),
        s_(scratch_at(depth()++)) {
    s_.frames.clear();
    s_.members.clear();
    s_.arena.clear();
  }
  ~JsonRedactor() { --depth(); }
  JsonRedactor(const JsonRedactor&) = delete;
  JsonRedactor& operator=(const JsonRedactor&) = delete;

  // Appends the redacted document; false, with `out` as it was, when the text
  // is not exactly one JSON document (blanks around it allowed).
  bool run() {
    const size_t mark = out_.size();
    if (read_document()) return true;
    out_.resize(mark);
    return false;
  }

 private:
  static size_t& depth() {
    thread_local size_t d = 0;
    return d;
  }
  static JsonScratch& scratch_at(size_t level) {
    thread_local std::vector<std::unique_ptr<JsonScratch>> pool;
    while (pool.size() <= level) pool.push_back(std::make_unique<JsonScratch>());
    return *pool[level];
  }

  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view name_view(const NameRef& r) const {
    return r.in_arena ? std::string_view(s_.arena).substr(r.offset, r.size) : text_.substr(r.offset, r.size);
  }

  bool read_document() {
    enum class Next { value, name, after };
    Next next = Next::value;
    bool silent = false;
    for (;;) {
      switch (next) {
        case Next::name: {
          Frame& f = s_.frames.back();
          skip_blanks();
          if (p_ == end_ || *p_ != '"') return false;
          bool raw = false;
          const char* at = p_ + 1;
          std::string_view name;
          if (!read_string(s_.name_buf, name, raw)) return false;
          skip_blanks();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          next = Next::value;
          if (f.silent) {
            silent = true;
            break;
          }
          Member m;
          m.begin = out_.size();
          if (raw) {
            m.name = {false, static_cast<size_t>(at - text_.data()), name.size()};
          } else {
            m.name = {true, s_.arena.size(), name.size()};
            s_.arena.append(name);
          }
          m.sort_name = m.name;
          if (const std::string_view shown = redacted_name(name); shown != name) {
            const size_t off = s_.arena.size();
            s_.arena.append(shown);
            m.sort_name = {true, off, shown.size()};
            f.renamed = true;
          }
          append_json_string(out_, name_view(m.sort_name));
          out_.push_back(':');
          silent = secret_name(name);
          if (silent) out_.append(kMaskJson);
          s_.members.push_back(m);
          break;
        }
        case Next::value: {
          skip_blanks();
          if (p_ == end_) return false;
          const char c = *p_;
          if (c == '{' || c == '[') {
            ++p_;
            if (!silent) out_.push_back(c);
            Frame f;
            f.object = c == '{';
            f.silent = silent;
            f.content_begin = out_.size();
            f.first_member = s_.members.size();
            f.arena_size = s_.arena.size();
            s_.frames.push_back(f);
            skip_blanks();
            if (p_ != end_ && *p_ == (f.object ? '}' : ']')) {
              ++p_;
              close_frame();
              next = Next::after;
            } else {
              next = f.object ? Next::name : Next::value;
            }
            break;
          }
          if (!read_scalar(silent)) return false;
          next = Next::after;
          break;
        }
        case Next::after: {
          if (s_.frames.empty()) {
            skip_blanks();
            return p_ == end_;
          }
          Frame& f = s_.frames.back();
          if (f.object && !f.silent) s_.members.back().end = out_.size();
          skip_blanks();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            if (!f.silent) out_.push_back(',');
            silent = f.silent;
            next = f.object ? Next::name : Next::value;
          } else if (*p_ == (f.object ? '}' : ']')) {
            ++p_;
            close_frame();
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

  void close_frame() {
    const Frame f = s_.frames.back();
    s_.frames.pop_back();
    if (f.silent) return;
    if (f.object) sort_members(f);
    out_.push_back(f.object ? '}' : ']');
    s_.members.resize(f.first_member);
    s_.arena.resize(f.arena_size);
  }

  // Rewrites the object's members in name order, the last of equal names kept.
  void sort_members(const Frame& f) {
    const size_t n = s_.members.size() - f.first_member;
    const Member* m = s_.members.data() + f.first_member;
    if (n < 2) return;
    bool in_order = !f.renamed;
    for (size_t i = 1; in_order && i < n; ++i) in_order = name_view(m[i - 1].sort_name) < name_view(m[i].sort_name);
    if (in_order) return;
    auto& order = s_.order;
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    // Equal sort names: the greater original name wins (a later assignment),
    // then the later member (a later duplicate).
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      if (auto c = name_view(m[a].sort_name).compare(name_view(m[b].sort_name)); c != 0) return c < 0;
      if (auto c = name_view(m[a].name).compare(name_view(m[b].name)); c != 0) return c < 0;
      return a < b;
    });
    auto& buf = s_.rewrite_buf;
    buf.assign(out_, f.content_begin);
    out_.resize(f.content_begin);
    for (size_t k = 0; k < n; ++k) {
      const Member& x = m[order[k]];
      if (k + 1 < n && name_view(x.sort_name) == name_view(m[order[k + 1]].sort_name)) continue;
      if (out_.size() != f.content_begin) out_.push_back(',');
      out_.append(buf, x.begin - f.content_begin, x.end - x.begin);
    }
  }

  bool read_scalar(bool silent) {
    const char c = *p_;
    if (c == '"') {
      bool raw = false;
      std::string_view s;
      if (!read_string(s_.string_buf, s, raw)) return false;
      if (!silent) write_string_value(s, raw);
      return true;
    }
    if (c == 't') return read_literal("true", silent);
    if (c == 'f') return read_literal("false", silent);
    if (c == 'n') return read_literal("null", silent);
    if (c == '-' || is_digit(c)) return read_number(silent);
    return false;
  }

  bool read_literal(std::string_view word, bool silent) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    if (!silent) out_.append(word);
    return true;
  }

  // Integers within 64 bits keep their text ("-0" becomes "0"); every other
  // number is written as the shortest double that reads back the same.
  bool read_number(bool silent) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const size_t digits = static_cast<size_t>(p_ - start) - (negative ? 1 : 0);
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integer = false;
    }
    const std::string_view lit(start, static_cast<size_t>(p_ - start));
    if (integer) {
      const bool fits = negative ? digits < 19 || (digits == 19 && lit.substr(1) <= "9223372036854775808")
                                 : digits < 20 || (digits == 20 && lit <= "18446744073709551615");
      if (fits) {
        if (!silent) out_.append(lit == "-0" ? std::string_view("0") : lit);
        return true;
      }
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc() && ptr == p_) {
      if (!silent) {
        char buf[64];
        char* e = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, static_cast<size_t>(e - buf));
      }
      return true;
    }
    // Out of range: the generic parser decides (an overflow fails the document).
    const Json v = Json::parse(lit, nullptr, false);
    if (v.is_discarded()) return false;
    if (!silent) out_.append(v.dump());
    return true;
  }

  // Reads the string at p_ (a '"'): `s` views the text when it holds no
  // escapes (`raw`), else the decoded copy in `buf`. False when malformed.
  bool read_string(std::string& buf, std::string_view& s, bool& raw) {
    const char* start = ++p_;
    const auto* e = reinterpret_cast<const unsigned char*>(end_);
    auto* q = reinterpret_cast<const unsigned char*>(p_);
    // Plain run: no escapes.
    for (;;) {
      if (q == e) return false;
      const unsigned c = *q;
      if (c == '"') {
        s = std::string_view(start, static_cast<size_t>(reinterpret_cast<const char*>(q) - start));
        p_ = reinterpret_cast<const char*>(q) + 1;
        raw = true;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++q;
        continue;
      }
      const size_t n = utf8_sequence(q, e);
      if (n == 0) return false;
      q += n;
    }
    buf.assign(start, static_cast<size_t>(reinterpret_cast<const char*>(q) - start));
    raw = false;
    for (;;) {
      if (q == e) return false;
      const unsigned c = *q;
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = utf8_sequence(q, e);
        if (n == 0) return false;
        buf.append(reinterpret_cast<const char*>(q), n);
        q += n;
        continue;
      }
      if (c != '\\') {
        buf.push_back(static_cast<char>(c));
        ++q;
        continue;
      }
      if (++q == e) return false;
      switch (*q++) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](uint32_t& v) {
            if (e - q < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
              const unsigned h = *q++;
              v <<= 4;
              if (h >= '0' && h <= '9') v |= h - '0';
              else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
              else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
              else return false;
            }
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (e - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
            q += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          text::append_utf8(buf, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    s = buf;
    p_ = reinterpret_cast<const char*>(q) + 1;
    return true;
  }

  // A member name as it is written: the run token masked, then redacted as
  // text like a string value. Views `name` when nothing changed.
  std::string_view redacted_name(std::string_view name) {
    std::string_view shown = name;
    if (!token_.empty() && name.find(token_) != npos) {
      s_.token_buf.clear();
      append_masked_token(s_.token_buf, name, token_);
      shown = s_.token_buf;
    }
    s_.redacted_buf.clear();
    append_redacted(s_.redacted_buf, shown, token_);
    return s_.redacted_buf == name ? name : std::string_view(s_.redacted_buf);
  }

  // A string member or element: the run token masked, then redacted as text.
  void write_string_value(std::string_view s, bool raw) {
    if (!token_.empty() && s.find(token_) != npos) {
      s_.token_buf.clear();
      append_masked_token(s_.token_buf, s, token_);
      s = s_.token_buf;
      raw = false;
    }
    if (raw && !starts_with_container(s)) {
      // One line with nothing to escape, before or after its masks (they
      // insert and cut only whole ASCII runs): redacted straight into place.
      out_.push_back('"');
      append_redacted_line(out_, s);
      out_.push_back('"');
      return;
    }
    s_.redacted_buf.clear();
    append_redacted(s_.redacted_buf, s, token_);
    append_json_string(out_, s_.redacted_buf);
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  std::string_view token_;
  std::string& out_;
  JsonScratch& s_;
};

// A document appended to `out` when `text` is one; false otherwise.
bool append_redacted_json(std::string& out, std::string_view text, std::string_view token) {
  return starts_with_container(text) && JsonRedactor(text, token, out).run();
}

// A text (already free of the run token at its own level): one document, or
// each line as a document or as a plain line.
void append_redacted(std::string& out, std::string_view text, std::string_view token) {
  if (append_redacted_json(out, text, token)) return;
  const size_t first_nl = text.find('\n');
  if (first_nl == npos) {  // one line: already tried as a document
    append_redacted_line(out, text);
    return;
  }
  size_t pos = 0;
  for (size_t nl = first_nl;; nl = text.find('\n', pos)) {
    const std::string_view piece = text.substr(pos, nl == npos ? npos : nl - pos);
    if (!append_redacted_json(out, piece, token)) append_redacted_line(out, piece);
    if (nl == npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
}

}  // namespace
}  // namespace orv::redaction_detail

namespace orv {

std::string redact_log_line(std::string_view line) {
  std::string out;
  redaction_detail::append_redacted_line(out, line);
  return out;
}

void append_redacted_diagnostic_text(std::string& out, std::string_view text, std::string_view token) {
  if (token.empty() || text.find(token) == redaction_detail::npos) {
    redaction_detail::append_redacted(out, text, token);
    return;
  }
  std::string masked;
  masked.reserve(text.size());
  redaction_detail::append_masked_token(masked, text, token);
  redaction_detail::append_redacted(out, masked, token);
}

std::string redact_diagnostic_text(std::string_view text, std::string_view token) {
  std::string out;
  out.reserve(text.size());
  append_redacted_diagnostic_text(out, text, token);
  return out;
}

std::optional<std::string> redact_json_text(std::string_view text, std::string_view token) {
  std::string masked;
  if (!token.empty() && text.find(token) != redaction_detail::npos) {
    redaction_detail::append_masked_token(masked, text, token);
    text = masked;
  }
  std::string out;
  if (!redaction_detail::append_redacted_json(out, text, token)) return std::nullopt;
  return out;
}

std::string redact_query_text(std::string_view raw, std::string_view token) {
  std::string out;
  out.reserve(raw.size());
  std::string pair;
  size_t start = 0;
  for (;;) {
    const size_t amp = raw.find('&', start);
    const std::string_view piece = raw.substr(start, amp == redaction_detail::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    const std::string key = http::form_decode(piece.substr(0, eq));
    const std::string value = eq == redaction_detail::npos ? std::string() : http::form_decode(piece.substr(eq + 1));
    if (!token.empty() && (piece.find(token) != redaction_detail::npos || key.find(token) != redaction_detail::npos ||
                           value.find(token) != redaction_detail::npos)) {
      out.append(redaction_detail::kMask);
    } else {
      pair.assign(key);
      if (eq != redaction_detail::npos) pair.append("=").append(value);
      if (redact_log_line(pair) == pair) {
        out.append(piece);
      } else if (eq == redaction_detail::npos) {
        out.append(redaction_detail::kMask);
      } else {
        out.append(piece.substr(0, eq + 1)).append(redaction_detail::kMask);
      }
    }
    if (amp == redaction_detail::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

namespace {

// The redacted value of a container's dump (`text` is released before the
// result is read into a value).
nlohmann::json redacted_container(std::string text, std::string_view token) {
  using Json = nlohmann::json;
  auto redacted = redact_json_text(text, token);
  text = std::string();
  // A dumped container always reads back whole; the mask stands in should it not.
  if (!redacted) return Json(redaction_detail::kMask);
  return Json::parse(*redacted, nullptr, false);
}

}  // namespace

nlohmann::json redact_json_value(const nlohmann::json& value, std::string_view token) {
  using Json = nlohmann::json;
  if (value.is_string()) {
    return redact_diagnostic_text(text::utf8_lossy(value.get_ref<const std::string&>()), token);
  }
  if (!value.is_object() && !value.is_array()) return value;
  return redacted_container(value.dump(-1, ' ', false, Json::error_handler_t::replace), token);
}

nlohmann::json redact_json_value(nlohmann::json&& value, std::string_view token) {
  using Json = nlohmann::json;
  if (!value.is_object() && !value.is_array()) return redact_json_value(std::as_const(value), token);
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  value = Json();
  return redacted_container(std::move(text), token);
}

void redact_log_record(nlohmann::json& record, std::string_view token,
                       std::initializer_list<std::string_view> queries) {
  if (!record.is_object()) {
    record = redact_json_value(record, token);
    return;
  }
  for (auto& [name, value] : record.items()) {
    bool query = false;
    for (std::string_view q : queries) query = query || q == name;
    if (query && value.is_string()) {
      value = redact_query_text(value.get_ref<const std::string&>(), token);
    } else if (value.is_string() || value.is_object() || value.is_array()) {
      value = redact_json_value(value, token);
    }
  }
}

}  // namespace orv
