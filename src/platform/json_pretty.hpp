// The pretty text of a JSON document written straight from its bytes, in
// pieces, without building a value: the same bytes the generic writer's
// two-space indented form gives for the parsed document (object members in
// ascending byte order, the last of a repeated member kept, numbers and
// strings as the generic writer renders them). Used where a store keeps what
// the page sent, up to hundreds of MiB, pretty-printed: the output (deep
// nesting makes it many times the input) goes to a sink, never into memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/json_document.hpp"

namespace orv {

// Receives the output piece by piece (at most about 64 KiB each); returning
// false stops the writing.
using JsonPieceSink = std::function<bool(std::string_view piece)>;

// Writes the pretty text of `text` to `sink`. Returns false when `text` is not
// exactly one JSON value (white space may follow; a NUL anywhere or a leading
// byte-order mark refuses it), nests arrays and objects
// deeper than `max_depth`, is 4 GiB or more, or when `sink` stopped it; the
// sink may then have had part of the text. Working memory beside `text`:
// about 8 bytes per array or object and 16 per member of the open objects.
bool write_pretty_json_text(std::string_view text, const JsonPieceSink& sink,
                            std::size_t max_depth = kJsonDocumentMaxDepth);

}  // namespace orv
