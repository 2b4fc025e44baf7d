// Review forms of the journal: the template document review_templates.json
// (with a built-in default while it does not exist), and the review schema,
// kept both as review_schema.json and as the groups of the active template.
//
// Every writer of either file holds backtest_write_lock, so concurrent
// template changes and schema saves lose none of each other's changes.
#pragma once

#include <string>
#include <string_view>

#include "backend/backtest/journal_store.hpp"

namespace orv::backtest {

inline constexpr std::string_view kTemplatesMalformed = "review_templates.json 格式异常";
inline constexpr std::string_view kSchemaMalformed = "review_schema.json 格式异常";

// The nine built-in review groups (29 items); a fresh value per call.
Json review_default_template();

// The stored document when it is an object whose `templates` is a record list
// (is_record_list), the default document (stamped now) when the file is
// missing, else the error (kTemplatesMalformed for any other shape).
JournalResult<Json> load_review_templates(const AppState& state);

// Appends a new empty template named `name` (already trimmed, not empty),
// makes it active and writes the document. Returns the document.
JournalResult<Json> create_review_template(const AppState& state, const std::string& name);

// Applies `name`, `groups` and `activate` of `body` to the first template with
// `id` (trimmed, not empty) and writes the document whether or not one matched.
JournalResult<Json> update_review_template(const AppState& state, const std::string& id, const Json& body);

// The schema: the active template's groups, else review_schema.json, else the
// built-in groups; a read error or a schema file that is no array fails.
JournalResult<Json> load_review_schema(const AppState& state);

// Writes review_schema.json, then the active template's groups (if one is
// active). Returns `groups`.
JournalResult<Json> save_review_schema(const AppState& state, const Json& groups);

}  // namespace orv::backtest
