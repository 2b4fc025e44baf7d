// The diagnostics redaction as first written (several lower-cased scans per
// line, every JSON line parsed into an nlohmann value, redacted and dumped),
// and the rules added since written the same plain way, kept for tests and
// the fuzz target only: the product's one-pass redaction in
// backend/core/log_redaction must give the same bytes for every input.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::diagnostics::reference {

// Kept in lower case because they are searched for in lower-cased text.
inline constexpr std::array<std::string_view, 8> kSecretWords = {"token",  "password", "passwd",        "pwd",
                                                                 "secret", "api_key",  "authorization", "cookie"};
inline constexpr std::string_view kMask = "[redacted]";

// Changes ASCII letters only, byte for byte, so the copy has the length of the input and an offset
// found in it is valid in the original line. The masks below rely on this.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A word anywhere in the name is enough: "X-Access-Token" counts as secret.
inline bool secret_name(std::string_view name) {
  const std::string l = lower(name);
  for (auto w : kSecretWords)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

inline std::string mask_token(std::string_view text, std::string_view token) {
  std::string out(text);
  // An empty token would be found at every position and the loop would never end.
  if (token.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(token, pos)) != std::string::npos) {
    out.replace(pos, token.size(), kMask);
    // Steps over the mask just written; a token such as "red", found inside the mask itself, would
    // otherwise be replaced forever.
    pos += kMask.size();
  }
  return out;
}

// Ends an unquoted value. Quotes are not in the set, so in "token":"abc", the mask takes the value
// with its quotes and stops at the comma.
inline bool run_end(char c) { return c == '\t' || c == ' ' || c == '&' || c == ',' || c == ']' || c == '}'; }

inline bool name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '.';
}

// One secret word over the whole line, trying every start in turn: a quoted
// name of at most 64 name characters holding the word, then ':', or the word
// then '=' or ':', with blanks before and after the sign.
inline std::string mask_word(std::string_view line, std::string_view word, bool rest_of_line) {
  const std::string l = lower(line);
  auto blanks = [&](size_t i) {
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i;
  };
  std::string out;
  size_t pos = 0, i = 0;
  while (i < l.size()) {
    // Stays npos unless a name and its sign are found at i; otherwise it is where the value
    // starts.
    size_t value = std::string::npos;
    bool colon = false;
    if (l[i] == '"' || l[i] == '\'') {
      size_t close = i + 1;
      while (close < l.size() && name_char(l[close])) ++close;
      const std::string_view name = std::string_view(l).substr(i + 1, close - i - 1);
      // The closing quote must be the same character as the opening one. The word may sit anywhere
      // in the quoted name, and the whole name is masked along with the value.
      if (close < l.size() && l[close] == l[i] && name.size() <= 64 && name.find(word) != std::string_view::npos) {
        const size_t sign = blanks(close + 1);
        if (sign < l.size() && l[sign] == ':') value = blanks(sign + 1);
      }
    } else if (l.compare(i, word.size(), word) == 0) {
      // Only the word itself must stand before the sign: "access_token=abc" becomes
      // "access_[redacted]", while "tokens=5" stays, as an "s" follows the word.
      const size_t sign = blanks(i + word.size());
      if (sign < l.size() && (l[sign] == '=' || l[sign] == ':')) value = blanks(sign + 1), colon = l[sign] == ':';
    }
    if (value == std::string::npos) {
      ++i;
      continue;
    }
    out.append(line.substr(pos, i - pos));
    size_t end = value;
    // With a colon, as in the header "Cookie: a=1; b=2", the value may hold blanks, so the whole
    // rest goes. With an equals sign it ends at the usual characters.
    if (colon && rest_of_line) {
      end = line.size();
    } else {
      while (end < line.size() && !run_end(line[end])) ++end;
    }
    out.append(kMask);
    // Resumes after the value, so its text is not searched again for this word. The end lies past
    // i even when the value is empty, so the loop advances.
    pos = i = end;
  }
  if (pos < line.size()) out.append(line.substr(pos));
  return out;
}

inline std::string mask_bearer(std::string_view line) {
  const std::string l = lower(line);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = l.find("bearer ", pos);
    if (at == std::string::npos) break;
    // 7 is the length of "bearer ", which stays in the output: "x Bearer abc, y" becomes "x Bearer
    // [redacted], y".
    size_t start = at + 7;
    size_t end = start;
    while (end < line.size() && !run_end(line[end]) && line[end] != '"' && line[end] != '\'') ++end;
    out.append(line.substr(pos, start - pos));
    if (end > start && line.substr(start, end - start) != kMask) {
      out.append(kMask);
    } else {
      out.append(line.substr(start, end - start));
    }
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

// Has no dot, unlike name_char; mask_signature adds it for parameter names.
inline bool key_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// "sk-" and 16 or more key characters, not the end of a longer word.
inline std::string mask_api_key(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    // Compared in the original case. The look at the previous character keeps "task-" from
    // counting as a start.
    if (line.substr(i, 3) == "sk-" && (i == 0 || !key_char(line[i - 1]))) {
      size_t end = i + 3;
      while (end < line.size() && key_char(line[end])) ++end;
      // The count leaves out "sk-" itself, so 15 characters after it are kept and 16 are masked.
      if (end - i - 3 >= 16) {
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

// `name=value` where the parameter name is sign, sig or ends in signature.
inline std::string mask_signature(std::string_view line) {
  const std::string l = lower(line);
  auto name_char = [](char c) { return key_char(c) || c == '.'; };
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    // A parameter name starts here when the previous character cannot be part of one.
    if (name_char(line[i]) && (i == 0 || !name_char(line[i - 1]))) {
      size_t eq = i;
      while (eq < line.size() && name_char(line[eq])) ++eq;
      const std::string name = l.substr(i, eq - i);
      // "signature" has 9 letters. "x-signature" matches by its ending, but "design" does not,
      // since "sign" and "sig" must be the whole name.
      const bool signed_param =
          name == "sign" || name == "sig" || (name.size() >= 9 && name.substr(name.size() - 9) == "signature");
      if (eq < line.size() && line[eq] == '=' && signed_param) {
        size_t end = eq + 1;
        while (end < line.size() && !run_end(line[end])) ++end;
        // Name and value go together: "a=1&sign=Ab&b=2" becomes "a=1&[redacted]&b=2".
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

// An http(s) address of a Feishu, Lark or DingTalk host, or whose host or
// path holds "hook": everything after the host becomes "/[redacted]".
inline std::string mask_hook_url(std::string_view line) {
  const std::string l = lower(line);
  auto stop = [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 text inside the address.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || std::string_view("\"'<>\\`").find(c) != std::string_view::npos;
  };
  auto robot_host = [](std::string host) {
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    // Matches the domain itself or a subdomain; the added dot keeps "notfeishu.cn" out.
    for (std::string d : {"feishu.cn", "larksuite.com", "dingtalk.com"})
      if (host == d || host.ends_with("." + d)) return true;
    return host.find("hook") != std::string::npos;
  };
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t scheme_end = 0;
    if (l.compare(i, 7, "http://") == 0) scheme_end = i + 7;
    else if (l.compare(i, 8, "https://") == 0) scheme_end = i + 8;
    if (scheme_end != 0) {
      size_t host_end = scheme_end;
      while (host_end < line.size() && !stop(line[host_end]) && line[host_end] != '/' && line[host_end] != '?' &&
             line[host_end] != '#')
        ++host_end;
      size_t end = host_end;
      while (end < line.size() && !stop(line[end])) ++end;
      if (host_end > scheme_end && end > host_end &&
          (robot_host(l.substr(scheme_end, host_end - scheme_end)) ||
           l.substr(host_end, end - host_end).find("hook") != std::string::npos)) {
        out.append(line.substr(i, host_end - i));
        out.append("/");
        out.append(kMask);
        i = end;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

// "/home/ann/x" becomes "/home/<user>/x". The marker is matched in its exact case, and the search
// resumes after the name.
inline std::string mask_home(std::string_view line, std::string_view marker) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = line.find(marker, pos);
    if (at == std::string_view::npos) break;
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
  return out;
}

inline std::string redact_log_line(std::string_view line) {
  // A shortcut that must stay in step with the rules: each one below needs an equals sign, a
  // colon, a blank, a slash or "sk-".
  if (line.find_first_of("=: /") == std::string_view::npos && line.find("sk-") == std::string_view::npos)
    return std::string(line);
  const std::string l = lower(line);
  std::string out(line);
  // Each pass works on the output of the one before, so their order is part of the result. The
  // conditions look at the original line; a pass whose text is already masked simply finds
  // nothing.
  if (l.find("://") != std::string::npos) out = mask_hook_url(out);
  for (auto w : kSecretWords)
    if (l.find(w) != std::string::npos) out = mask_word(out, w, w == "authorization" || w == "cookie");
  if (l.find("bearer ") != std::string::npos) out = mask_bearer(out);
  if (line.find("sk-") != std::string_view::npos) out = mask_api_key(out);
  if (line.find('=') != std::string_view::npos && l.find("sig") != std::string::npos) out = mask_signature(out);
  if (line.find("/Users/") != std::string_view::npos) out = mask_home(out, "/Users/");
  if (line.find("/home/") != std::string_view::npos) out = mask_home(out, "/home/");
  return out;
}

// Declared early because it and redact_json_value call each other: a string inside a document may
// itself be a log text or a JSON document.
inline std::string redact(std::string_view text, std::string_view token);

inline void redact_json_value(nlohmann::json& value, std::string_view token) {
  using Json = nlohmann::json;
  if (value.is_object()) {
    // A name is shown as a string value is: the token masked, then redacted.
    auto shown = [&](const std::string& key) {
      return redact(!token.empty() && key.find(token) != std::string::npos ? mask_token(key, token) : key, token);
    };
    bool renamed = false;
    for (auto& [key, v] : value.items()) {
      if (secret_name(key)) {
        // Replaces the value whatever its type, so a nested object or array disappears whole.
        v = kMask;
      } else {
        redact_json_value(v, token);
      }
      renamed = renamed || shown(key) != key;
    }
    if (renamed) {
      // Names shown alike keep the member of the greatest original name.
      Json rebuilt = Json::object();
      // The default nlohmann object iterates in sorted key order, so a later assignment overwrites
      // an earlier one under the same shown name.
      for (auto& [key, v] : value.items()) rebuilt[shown(key)] = std::move(v);
      value = std::move(rebuilt);
    }
  } else if (value.is_array()) {
    for (Json& e : value) redact_json_value(e, token);
  } else if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!token.empty() && text.find(token) != std::string::npos) text = mask_token(text, token);
    text = redact(text, token);
  }
}

inline std::optional<std::string> redact_json(std::string_view text, std::string_view token) {
  using Json = nlohmann::json;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // A bare JSON string or number is not taken as a document and is handled as a log line.
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
  // nlohmann's lexer ends the input at a raw NUL and would drop what follows;
  // a NUL is never part of a JSON text, so such a text is no document.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  redact_json_value(value, token);
  // The output is compact with sorted names even when nothing was masked: {"b": 1, "a": 2} becomes
  // {"a":2,"b":1}. With replace, invalid UTF-8 in a string does not make dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline std::string redact(std::string_view text, std::string_view token) {
  // The whole text is tried first, since a document spread over several lines would not parse line
  // by line.
  if (auto whole = redact_json(text, token)) return *whole;
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view piece = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (auto json = redact_json(piece, token)) {
      out.append(*json);
    } else {
      // This path takes no token, so the caller must have masked it already.
      out.append(redact_log_line(piece));
    }
    // Tested after the piece is written, so the text behind the last line feed is handled too and
    // the number of line feeds stays the same.
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    pos = nl + 1;
  }
  return out;
}

inline std::optional<std::string> redact_json_text(std::string_view text, std::string_view token = {}) {
  return redact_json(mask_token(text, token), token);
}

inline std::string redact_diagnostic_text(std::string_view text, std::string_view token = {}) {
  // Masking first covers the lines that are not JSON, for which redact does not look for the
  // token.
  return redact(mask_token(text, token), token);
}

}  // namespace orv::diagnostics::reference
