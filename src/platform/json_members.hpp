// A JSON object read one level deep: the names of its members and the text of
// their values, found without building or recursing over the values, so a
// caller parses only the members it takes, however deep the others nest. And
// the rewrite of lone UTF-16 surrogate escapes, which a page's JSON.stringify
// writes for a string cut inside a surrogate pair and the generic parser
// refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// One member: its name (the JSON string decoded) and its value's text as
// written, without the white space around it.
struct JsonMemberText {
  std::string name;
  std::string_view value;
};

// The members of the object that `text` is, in the order written (a repeated
// name appears each time; readers take the last, as the generic parser does).
// Values are skipped as a JSON reader delimits them (strings with their
// escapes, arrays and objects by their brackets, at any depth, in a loop), not
// checked further: a caller parses the ones it takes. Nothing when `text` is
// not one object so delimited with white space around it, or a name is not a
// JSON string. The views point into `text`.
std::optional<std::vector<JsonMemberText>> json_object_members(std::string_view text);

// Rewrites, inside the strings of the JSON text `text`, each \u escape of a
// lone UTF-16 surrogate (a high one not followed by a low one, a low one not
// after a high one) as \ufffd, which reads as U+FFFD; escaped pairs and all
// other bytes stay. The length does not change. Returns how many were
// rewritten.
std::size_t json_replace_lone_surrogates(std::string& text);

}  // namespace orv
