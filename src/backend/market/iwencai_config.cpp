#include "backend/market/iwencai_config.hpp"

#include <array>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"

#ifndef ORV_DEFAULT_IWENCAI_BASE_URL
#define ORV_DEFAULT_IWENCAI_BASE_URL "https://openapi.iwencai.com"
#endif

namespace orv::market {
namespace {

namespace fs = std::filesystem;

// The login window's default prefix of pasted project keys (same setting).
constexpr std::string_view kIwencaiDefaultKeyPrefix = "sk-";

struct IwencaiFieldNames {
  std::string IwencaiConfig::*field;
  std::array<std::string_view, 3> json_names;
  std::array<std::string_view, 3> line_names;  // "" ends the list
  std::string_view file_name;                   // member name of the saved file
};

const IwencaiFieldNames kIwencaiFields[] = {
    {&IwencaiConfig::api_key, {"api_key", "IWENCAI_API_KEY", "key"}, {"IWENCAI_API_KEY", "API_KEY", ""}, "api_key"},
    {&IwencaiConfig::base_url, {"base_url", "IWENCAI_BASE_URL", ""}, {"IWENCAI_BASE_URL", "BASE_URL", ""}, "base_url"},
    {&IwencaiConfig::api_url, {"api_url", "IWENCAI_API_URL", "url"}, {"IWENCAI_API_URL", "API_URL", ""}, "api_url"},
    {&IwencaiConfig::skill_id,
     {"skill_id", "IWENCAI_SKILL_ID", "X-Claw-Skill-Id"},
     {"IWENCAI_SKILL_ID", "SKILL_ID", "X-Claw-Skill-Id"},
     "skill_id"},
    {&IwencaiConfig::skill_version,
     {"skill_version", "IWENCAI_SKILL_VERSION", "X-Claw-Skill-Version"},
     {"IWENCAI_SKILL_VERSION", "SKILL_VERSION", "X-Claw-Skill-Version"},
     "skill_version"},
    {&IwencaiConfig::plugin_id,
     {"plugin_id", "IWENCAI_PLUGIN_ID", "X-Claw-Plugin-Id"},
     {"IWENCAI_PLUGIN_ID", "PLUGIN_ID", "X-Claw-Plugin-Id"},
     "plugin_id"},
    {&IwencaiConfig::plugin_version,
     {"plugin_version", "IWENCAI_PLUGIN_VERSION", "X-Claw-Plugin-Version"},
     {"IWENCAI_PLUGIN_VERSION", "PLUGIN_VERSION", "X-Claw-Plugin-Version"},
     "plugin_version"},
};

constexpr const char* kIwencaiEnvNames[] = {"IWENCAI_API_KEY",       "IWENCAI_BASE_URL",  "IWENCAI_API_URL",
                                            "IWENCAI_SKILL_ID",      "IWENCAI_SKILL_VERSION",
                                            "IWENCAI_PLUGIN_ID",     "IWENCAI_PLUGIN_VERSION"};

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t iwencai_utf8_len(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// True when a white-space character (ASCII or Unicode) begins at `i`.
bool iwencai_space_at(std::string_view text, std::size_t i) {
  return trim_white_space(text.substr(i)).data() != text.data() + i;
}

// Offset of the first character that is white space or one of `stops`.
std::size_t iwencai_find_stop(std::string_view text, std::string_view stops) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (stops.find(text[i]) != std::string_view::npos || iwencai_space_at(text, i)) return i;
    i += iwencai_utf8_len(static_cast<unsigned char>(text[i]));
  }
  return text.size();
}

std::string_view iwencai_trim_edges(std::string_view v, char c) {
  while (!v.empty() && v.front() == c) v.remove_prefix(1);
  while (!v.empty() && v.back() == c) v.remove_suffix(1);
  return v;
}

// The six prefix forms of a setting name, in their order of trial.
std::array<std::string, 6> iwencai_name_prefixes(std::string_view name) {
  std::array<std::string, 6> out;
  const std::string n(name);
  const std::string forms[3] = {n, "\"" + n + "\"", "'" + n + "'"};
  for (int i = 0; i < 3; ++i) {
    out[i] = forms[i] + "=";
    out[i + 3] = forms[i] + ":";
  }
  return out;
}

std::vector<std::string_view> iwencai_line_names(const IwencaiFieldNames& f) {
  std::vector<std::string_view> out;
  for (std::string_view n : f.line_names)
    if (!n.empty()) out.push_back(n);
  return out;
}

// True when `text` begins with any setting's line name in any of its forms.
bool iwencai_begins_with_setting(std::string_view text) {
  for (const auto& f : kIwencaiFields) {
    for (std::string_view n : f.line_names) {
      if (n.empty()) continue;
      for (const std::string& p : iwencai_name_prefixes(n))
        if (text.starts_with(p)) return true;
    }
  }
  return false;
}

}  // namespace

std::string iwencai_key_prefix() {
  auto v = env::get("ORVANTA_IWENCAI_KEY_PREFIX");
  if (v && !v->empty() && is_valid_utf8(*v)) return *v;
  return std::string(kIwencaiDefaultKeyPrefix);
}

std::string_view default_iwencai_base_url() { return ORV_DEFAULT_IWENCAI_BASE_URL; }

fs::path iwencai_key_path(const fs::path& app_data_dir) { return app_data_dir / ".iwencai_key"; }

std::string clean_config_value(std::string_view value) {
  std::string_view v = trim_white_space(value);
  while (!v.empty() && v.back() == ',') v.remove_suffix(1);
  v = trim_white_space(v);
  v = iwencai_trim_edges(v, '"');
  v = iwencai_trim_edges(v, '\'');
  return std::string(trim_white_space(v));
}

std::optional<std::string> extract_config_value(std::string_view text, std::string_view prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_white_space(text.substr(at + prefix.size()));
  if (rest.empty()) return std::nullopt;
  // Only leading white space is dropped: restore what the trim cut at the end.
  rest = std::string_view(rest.data(), static_cast<std::size_t>(text.data() + text.size() - rest.data()));
  if (rest.front() == '"' || rest.front() == '\'') {
    const char quote = rest.front();
    std::string_view inner = rest.substr(1);
    return clean_config_value(inner.substr(0, inner.find(quote)));
  }
  std::string_view plain = rest.substr(0, iwencai_find_stop(rest, ",;"));
  if (plain.empty()) return std::nullopt;
  return clean_config_value(plain);
}

std::string parse_dotenv_lines(std::string_view text, std::span<const std::string_view> names) {
  std::vector<std::array<std::string, 6>> prefixes;
  for (std::string_view n : names) prefixes.push_back(iwencai_name_prefixes(n));
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_white_space(text.substr(start, end - start));
    while (line.starts_with("export ")) line.remove_prefix(7);
    line = trim_white_space(line);
    for (const auto& forms : prefixes) {
      for (const std::string& p : forms) {
        if (!line.starts_with(p)) continue;
        if (auto v = extract_config_value(line, p)) return *v;
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  for (const auto& forms : prefixes)
    for (const std::string& p : forms)
      if (auto v = extract_config_value(flat, p)) return *v;
  return {};
}

void normalize_iwencai_config(IwencaiConfig& config) {
  for (const auto& f : kIwencaiFields) config.*(f.field) = clean_config_value(config.*(f.field));
}

IwencaiConfig parse_iwencai_config(std::string_view text) {
  IwencaiConfig config;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return config;
  if (auto doc = cme::JsonDocument::parse(trimmed); doc && doc->root().is_object()) {
    for (const auto& f : kIwencaiFields) {
      for (std::string_view name : f.json_names) {
        if (name.empty()) continue;
        auto member = doc->root().find(name);
        if (member && member->is_string()) {
          config.*(f.field) = clean_config_value(member->string_value());
          break;
        }
      }
    }
    normalize_iwencai_config(config);
    return config;
  }
  for (const auto& f : kIwencaiFields) {
    const auto names = iwencai_line_names(f);
    config.*(f.field) = parse_dotenv_lines(trimmed, names);
  }
  const std::string prefix = iwencai_key_prefix();
  if (const std::size_t at = trimmed.find(prefix); at != std::string_view::npos) {
    std::string_view token = trimmed.substr(at);
    config.api_key = std::string(token.substr(0, iwencai_find_stop(token, "\"'<>")));
  }
  // A bare key is one token: no white space, and not a setting line.
  if (config.api_key.empty() && iwencai_find_stop(trimmed, "") == trimmed.size() &&
      !iwencai_begins_with_setting(trimmed)) {
    config.api_key = std::string(trimmed);
  }
  normalize_iwencai_config(config);
  return config;
}

std::string env_config_line(const char* name) {
  auto v = env::get(name);
  if (!v || !is_valid_utf8(*v) || trim_white_space(*v).empty()) return {};
  return std::string(name) + "=" + *v;
}

IwencaiConfig load_iwencai_config(const fs::path& app_data_dir) {
  std::string text;
  if (auto bytes = read_data_file(iwencai_key_path(app_data_dir)); bytes && is_valid_utf8(*bytes)) text = std::move(*bytes);
  IwencaiConfig from_file = parse_iwencai_config(text);
  if (!from_file.api_key.empty()) return from_file;
  std::string lines;
  bool first = true;
  for (const char* name : kIwencaiEnvNames) {
    if (!first) lines += '\n';
    first = false;
    lines += env_config_line(name);
  }
  return parse_iwencai_config(lines);
}

std::string iwencai_config_file_text(const IwencaiConfig& config) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& f : kIwencaiFields) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    cme::append_json_string(out, f.file_name);
    out += ": ";
    cme::append_json_string(out, config.*(f.field));
  }
  out += "\n}";
  return out;
}

Result<void> save_iwencai_config(const fs::path& app_data_dir, const IwencaiConfig& config) {
  if (auto made = create_private_dirs(app_data_dir); !made) return std::unexpected(made.error());
  const fs::path target = iwencai_key_path(app_data_dir);
  remove_stale_state_temporaries(app_data_dir, ".iwencai_key");
  const fs::path temp = sibling_temp_path(app_data_dir, ".iwencai_key", wall_unix_ns());
  return durable_write_through_temp(temp, target, iwencai_config_file_text(config));
}

}  // namespace orv::market
