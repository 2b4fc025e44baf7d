// The engine's single request entry.
//
// A request is one JSON text of at most 67,108,864 bytes: an object whose
// `operation` member names one of the 41 operations (the other members are
// the operation's record), or an array whose first element is the operation
// name followed by the record's members in declared order. The entry reads
// the text once, reads the record with the operation's reader, runs the
// handler on the caller's thread and answers one reply text:
//   {"error":"<code>","ok":false}   or   {"ok":true,"value":<answer>}
// Every refusal of the request itself is "executor_request_invalid"; the
// entry never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine_error.hpp"
#include "json_reader.hpp"

namespace cme {

// Arrays and objects a request may nest, the request itself being level 1.
inline constexpr std::size_t kExecutorMaxDepth = 127;

// The 41 operation names in their fixed order (index 0 is operation 1).
std::span<const std::string_view> executor_operation_names();

// Reads the operation name at `name`: the operation's number 1..41, or none
// when the value is not a string or names no operation (exact bytes).
std::optional<std::size_t> match_operation_name(JsonRef name);

// The core of the entry: the answer's JSON text, or the failure code.
Result<std::string> dispatch_request(std::string_view text);

// The reply text of one request. Never fails: every failure is a reply with
// `ok` false; anything a handler throws becomes "executor_internal_error".
std::string execute_request_json(std::string_view text);

// The reply text of an answer text or a failure code.
std::string executor_reply_text(const Result<std::string>& outcome);

}  // namespace cme
