// The settings of the outside query service: the user's key and the optional
// address and skill/plugin identity, read from the key file ".iwencai_key" in
// the application data folder and, when that yields no key, from the
// IWENCAI_* environment; and the save of a pasted key. Every request reads
// them anew. The key is a secret: nothing here logs or returns it.
//
// Three text forms are read: a JSON object, NAME=value lines (also
// "export NAME=value", quoted names, ":" for "="), or one bare key; a
// project-key token (the key prefix and what follows up to a blank, a quote,
// "<" or ">") is picked out of any non-JSON text.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv::market {

struct IwencaiConfig {
  std::string api_key;
  std::string base_url;
  std::string api_url;
  std::string skill_id;
  std::string skill_version;
  std::string plugin_id;
  std::string plugin_version;
};

// The project-key prefix: ORVANTA_IWENCAI_KEY_PREFIX when set and not empty
// (the login window's setting), else the built-in "sk-".
std::string iwencai_key_prefix();
// The service's default origin (a build setting, ORV_DEFAULT_IWENCAI_BASE_URL).
std::string_view default_iwencai_base_url();

// <app data>/.iwencai_key.
std::filesystem::path iwencai_key_path(const std::filesystem::path& app_data_dir);

// Trimmed; trailing commas removed; trimmed; surrounding double quotes, then
// single quotes removed; trimmed.
std::string clean_config_value(std::string_view value);
// The cleaned value after the first occurrence of `prefix`: a quoted value up
// to its closing quote (or the end; empty counts), else a plain value up to the
// first white space, "," or ";" (empty gives none).
std::optional<std::string> extract_config_value(std::string_view text, std::string_view prefix);
// The value of one setting under `names`: the earliest line that begins with a
// name in one of its six forms (NAME=, "NAME"=, 'NAME'=, then with ":") and
// gives a value; else the first value of a prefix anywhere in the text with
// line feeds as blanks; else "".
std::string parse_dotenv_lines(std::string_view text, std::span<const std::string_view> names);
// Applies clean_config_value to all seven fields.
void normalize_iwencai_config(IwencaiConfig& config);
// Any of the three forms (see the header comment); never fails. A text that
// yields no key line, no token and is not a single token without white space
// (that does not begin with a setting name) leaves `api_key` empty.
IwencaiConfig parse_iwencai_config(std::string_view text);
// NAME=value for a set variable whose trimmed value is not empty, else "".
std::string env_config_line(const char* name);
// The settings in force: the key file when it yields a key, else the
// environment alone. Never fails.
IwencaiConfig load_iwencai_config(const std::filesystem::path& app_data_dir);

// The key file text of `config`: the seven fields in order, one per line,
// indented by two blanks, no final line break.
std::string iwencai_config_file_text(const IwencaiConfig& config);
// Replaces the key file durably: the data folder (0700) is created when
// missing, the text goes into a new 0600 temporary beside it, is flushed and
// renamed over the file, so a reader sees the old or the new key, never a part.
// Fails with the system's text; the old file then stays and the temporary is gone.
Result<void> save_iwencai_config(const std::filesystem::path& app_data_dir, const IwencaiConfig& config);

}  // namespace orv::market
