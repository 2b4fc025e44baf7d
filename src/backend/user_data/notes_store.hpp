// The symbol notes store: notes.json in the user-state folder and the
// behaviour of the /user/notes routes (list, strict sync read, create, update,
// delete, whole-store sync write).
//
// Every note passes normalize_note on its way in; replies list normalised
// notes. The storage route guard serialises the routes per file, so the store
// takes no lock; a write reads the file once and builds on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {

inline constexpr std::string_view kNotesEngineHeader = "x-orvanta-notes-engine";
inline constexpr std::size_t kNotesFileLimit = 33554432;

// The note key of a symbol text that canonical_symbol_key does not key.
std::string fallback_note_symbol_key(std::string_view text);
// The note with its id (`id` or its cleaned own), symbol key, title, body,
// tags and created_at set, and `updated_at`; other members kept.
Json normalize_note(Json note, const std::string* id, int64_t updated_at);
// A stored or synced entry: dropped (none) without a usable string id.
std::optional<Json> normalize_synced_note(const Json& entry);
// The document with `notes` normalised and s/version/updated_at set.
Json normalize_notes_store(Json doc);
Json empty_notes_store();

// The routes' behaviour; each reply carries the notes engine header.
Task<http::Response> notes_list(AppStateHandle state, bool strict);
Task<http::Response> notes_create(AppStateHandle state, std::string body);
Task<http::Response> notes_update(AppStateHandle state, std::string path_id, std::string body);
Task<http::Response> notes_delete(AppStateHandle state, std::string path_id);
Task<http::Response> notes_sync(AppStateHandle state, std::string body);

}  // namespace orv::user_data
