/*
 * Turns JSON text into workspace records and writes records back as JSON, with one key order for
 * files and another for replies. Each parser sends its text through one bounded parse and then
 * decodes a record by a field table, whose positions are the numbers its callback switches on. A
 * workspace's state is kept as JSON text, not as a tree, so the writers can place it in their
 * output unchanged. Failures of the reader leave the parsers under a single error code. The size
 * function relies on the file writers and has to stay in step with them.
 */
#include "backend/workspace/workspace_records.hpp"

#include <utility>

#include "json_reader.hpp"
#include "json_text_out.hpp"
#include "json_value.hpp"

namespace orv::workspace {
namespace {

using cme::FieldSpec;
using cme::JsonRef;
using cme::Presence;
using cme::RecordShape;

// The position in this table is the number workspace_read_tab switches on: "id" is 0, "state" is
// 9. Inserting or moving an entry shifts the numbers, so the switch must change with it. The same
// holds for each table below and its decoder.
constexpr FieldSpec kWsTabFields[] = {
    {"id"},
    {"title"},
    {"revision"},
    {"updated_at"},
    {"detached"},
    {"window_owner", Presence::kDefaulted},
    {"window_state", Presence::kDefaulted},
    {"owner_generation", Presence::kDefaulted},
    {"owner_instance_id", Presence::kDefaulted},
    {"state", Presence::kDefaulted},
};
constexpr RecordShape kWsTabShape{"struct WorkspaceTab", kWsTabFields, false, true};

// "tabs" is position 1 and is read as a list of tabs; the last entry is taken by the decoder's
// default case.
constexpr FieldSpec kWsProfileFields[] = {
    {"active_id"},
    {"tabs", Presence::kDefaulted},
    {"cloud_sync_version", Presence::kDefaulted},
    {"legacy_chart_session_imported", Presence::kDefaulted},
};
constexpr RecordShape kWsProfileShape{"struct WorkspaceProfile", kWsProfileFields, false, true};

constexpr FieldSpec kWsStoreFields[] = {{"version"}, {"profiles", Presence::kDefaulted}};
constexpr RecordShape kWsStoreShape{"struct WorkspaceStore", kWsStoreFields, false, true};

// Only "action" is a plain entry. The others are nullable and are read with the nullable readers,
// so the caller has to check what its action needs.
constexpr FieldSpec kWsMutationFields[] = {
    {"action"},
    {"workspace_id", Presence::kNullable},
    {"title", Presence::kNullable},
    {"owner_generation", Presence::kNullable},
    {"window_owner", Presence::kNullable},
};
constexpr RecordShape kWsMutationShape{"struct Mutation", kWsMutationFields, false, true};

// "state" is marked as defaulted, so the parser has to cope with never being called for it;
// parse_save_state uses an optional for that.
constexpr FieldSpec kWsSaveFields[] = {
    {"revision"},
    {"owner_generation"},
    {"window_owner"},
    {"title", Presence::kNullable},
    {"state", Presence::kDefaulted},
};
constexpr RecordShape kWsSaveShape{"struct SaveState", kWsSaveFields, false, true};

constexpr FieldSpec kWsCloudFields[] = {{"id"}, {"title"}, {"state"}};
constexpr RecordShape kWsCloudShape{"struct CloudWorkspace", kWsCloudFields, false, true};

constexpr FieldSpec kWsBundleFields[] = {{"schema_version"}, {"active_id"}, {"workspaces"}};
constexpr RecordShape kWsBundleShape{"struct CloudWorkspaceProfile", kWsBundleFields, false, true};

constexpr FieldSpec kWsDeletedFields[] = {{"version"}, {"profile_id"}, {"deleted_at"}, {"tab"}};
constexpr RecordShape kWsDeletedShape{"struct RecentlyDeletedWorkspace", kWsDeletedFields, false, true};

// The ledger wraps a list of the records described by the table above, with a version of its own
// beside the version in each entry.
constexpr FieldSpec kWsLedgerFields[] = {{"version"}, {"entries"}};
constexpr RecordShape kWsLedgerShape{"struct RecentlyDeletedWorkspaceLedger", kWsLedgerFields, false, true};

// Gives every reader failure the same code, so callers can tell causes apart only by the detail
// text.
Error workspace_reader_error(cme::Error e) { return Error{"workspace_record_invalid", std::move(e.detail)}; }

// Renders a value into a string of its own, which stays valid after the parsed document is gone.
std::string workspace_value_text(JsonRef v) {
  std::string out;
  cme::append_json_ref(out, v, cme::TextForm::kAnswer);
  return out;
}

// Decodes one tab, both inside a profile and inside a deleted record, so a change here affects
// both. The first failing field ends up as the returned error and the partly filled tab is
// dropped.
cme::Result<WorkspaceTab> workspace_read_tab(JsonRef v) {
  WorkspaceTab t;
  auto st = cme::decode_record(v, kWsTabShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(t.id, cme::read_text(x));
      case 1: return cme::assign(t.title, cme::read_text(x));
      case 2: return cme::assign(t.revision, cme::read_u64(x));
      case 3: return cme::assign(t.updated_at, cme::read_u64(x));
      case 4: return cme::assign(t.detached, cme::read_bool(x));
      case 5: return cme::assign(t.window_owner, cme::read_text(x));
      case 6: return cme::assign(t.window_state, cme::read_text(x));
      case 7: return cme::assign(t.owner_generation, cme::read_u64(x));
      case 8: return cme::assign(t.owner_instance_id, cme::read_text(x));
      // Takes any kind of JSON value, not only an object, and keeps it as text. This case also
      // catches each position after 8, so a field added behind "state" needs its own case first.
      default: t.state = workspace_value_text(x); return {};
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return t;
}

// Reads the tabs through workspace_read_tab, in the order of the list, without checking here that
// active_id names one of them.
cme::Result<WorkspaceProfile> workspace_read_profile(JsonRef v) {
  WorkspaceProfile p;
  auto st = cme::decode_record(v, kWsProfileShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(p.active_id, cme::read_text(x));
      case 1: return cme::assign(p.tabs, cme::read_list(x, workspace_read_tab));
      case 2: return cme::assign(p.cloud_sync_version, cme::read_u64(x));
      default: return cme::assign(p.legacy_chart_session_imported, cme::read_bool(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

// The version is stored as read; this decoder does not compare it with a supported one.
cme::Result<RecentlyDeletedWorkspace> workspace_read_deleted(JsonRef v) {
  RecentlyDeletedWorkspace e;
  auto st = cme::decode_record(v, kWsDeletedShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(e.version, cme::read_u64(x));
      case 1: return cme::assign(e.profile_id, cme::read_text(x));
      case 2: return cme::assign(e.deleted_at, cme::read_u64(x));
      default: return cme::assign(e.tab, workspace_read_tab(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return e;
}

// All parsers in this file start here, so the same limits on text length and nesting depth apply
// to a stored file, a request body and a single state. The text is moved into the document, and
// the caller's string must not be relied on afterwards.
cme::Result<cme::JsonDocument> workspace_parse(std::string&& text) {
  return cme::JsonDocument::parse_owned(std::move(text), kWorkspaceStoreMaxText, kWorkspaceMaxDepth);
}

void workspace_append_u64(std::string& out, uint64_t v) { cme::append_u64(out, v); }

}  // namespace

void append_json_text(std::string& out, std::string_view text) { cme::append_json_string(out, text); }

// Profiles are read as a map from name to record, each value going through workspace_read_profile.
// As elsewhere here, the version is only read, not judged.
Result<WorkspaceStore> parse_workspace_store(std::string&& text) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  WorkspaceStore s;
  auto st = cme::decode_record(doc->root(), kWsStoreShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    if (f == 0) return cme::assign(s.version, cme::read_u64(x));
    return cme::assign(s.profiles, cme::read_map(x, workspace_read_profile));
  });
  if (!st) return std::unexpected(workspace_reader_error(std::move(st.error())));
  return s;
}

Result<WorkspaceMutation> parse_workspace_mutation(std::string&& text) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  WorkspaceMutation m;
  auto st = cme::decode_record(doc->root(), kWsMutationShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(m.action, cme::read_text(x));
      case 1: return cme::assign(m.workspace_id, cme::read_nullable_text(x));
      case 2: return cme::assign(m.title, cme::read_nullable_text(x));
      case 3: return cme::assign(m.owner_generation, cme::read_nullable_u64(x));
      default: return cme::assign(m.window_owner, cme::read_nullable_text(x));
    }
  });
  if (!st) return std::unexpected(workspace_reader_error(std::move(st.error())));
  return m;
}

Result<SaveState> parse_save_state(std::string&& text) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  SaveState s;
  // Left empty when the record has no "state". The reference belongs to the parsed document, so it
  // is used only while doc is in scope.
  std::optional<JsonRef> state;
  auto st = cme::decode_record(doc->root(), kWsSaveShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(s.revision, cme::read_u64(x));
      case 1: return cme::assign(s.owner_generation, cme::read_u64(x));
      case 2: return cme::assign(s.window_owner, cme::read_text(x));
      case 3: return cme::assign(s.title, cme::read_nullable_text(x));
      default: state = x; return {};
    }
  });
  if (!st) return std::unexpected(workspace_reader_error(std::move(st.error())));
  // Only an object is ever stored; other kinds are refused by the caller, so
  // they are not rendered.
  s.state_is_object = state && state->is_object();
  if (s.state_is_object) s.state = workspace_value_text(*state);
  return s;
}

// Unlike parse_save_state, this keeps a state of any kind as text and has no flag for it, so a
// caller that needs an object must check for itself.
Result<CloudWorkspaceProfile> parse_cloud_workspace_profile(std::string&& text) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  CloudWorkspaceProfile b;
  auto read_ws = [](JsonRef v) -> cme::Result<CloudWorkspace> {
    CloudWorkspace w;
    auto st = cme::decode_record(v, kWsCloudShape, [&](std::size_t f, JsonRef x) -> cme::Status {
      switch (f) {
        case 0: return cme::assign(w.id, cme::read_text(x));
        case 1: return cme::assign(w.title, cme::read_text(x));
        default: w.state = workspace_value_text(x); return {};
      }
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return w;
  };
  auto st = cme::decode_record(doc->root(), kWsBundleShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    switch (f) {
      case 0: return cme::assign(b.schema_version, cme::read_u64(x));
      case 1: return cme::assign(b.active_id, cme::read_text(x));
      default: return cme::assign(b.workspaces, cme::read_list(x, read_ws));
    }
  });
  if (!st) return std::unexpected(workspace_reader_error(std::move(st.error())));
  return b;
}

// Reads two shapes into one result. With as_ledger false the text is a single deleted record and
// comes back as a list of one, and ledger_version is left untouched. With as_ledger true it is a
// ledger, whose entries may be an empty list.
Result<std::vector<RecentlyDeletedWorkspace>> parse_deleted_ledger(std::string text, bool as_ledger,
                                                                   uint64_t* ledger_version) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  if (!as_ledger) {
    auto one = workspace_read_deleted(doc->root());
    if (!one) return std::unexpected(workspace_reader_error(std::move(one.error())));
    return std::vector<RecentlyDeletedWorkspace>{std::move(*one)};
  }
  uint64_t version = 0;
  std::vector<RecentlyDeletedWorkspace> entries;
  auto st = cme::decode_record(doc->root(), kWsLedgerShape, [&](std::size_t f, JsonRef x) -> cme::Status {
    if (f == 0) return cme::assign(version, cme::read_u64(x));
    return cme::assign(entries, cme::read_list(x, workspace_read_deleted));
  });
  if (!st) return std::unexpected(workspace_reader_error(std::move(st.error())));
  // Written only after the whole ledger has decoded, so a failed call does not change the caller's
  // value. A null pointer means that the caller does not want the version.
  if (ledger_version) *ledger_version = version;
  return entries;
}

// Parses and renders again, which gives the text the same form as the states kept by the parsers
// above. Any JSON value is accepted, not only an object.
Result<std::string> normalize_json_text(std::string&& text) {
  auto doc = workspace_parse(std::move(text));
  if (!doc) return std::unexpected(workspace_reader_error(std::move(doc.error())));
  return workspace_value_text(doc->root());
}

// Writes the keys in the order of kWsTabFields and always writes all ten, including those that may
// be absent on reading. A field added to the table must be added here too, or it is lost on the
// next save.
void append_tab_file(std::string& out, const WorkspaceTab& t) {
  out += "{\"id\":";
  append_json_text(out, t.id);
  out += ",\"title\":";
  append_json_text(out, t.title);
  out += ",\"revision\":";
  workspace_append_u64(out, t.revision);
  out += ",\"updated_at\":";
  workspace_append_u64(out, t.updated_at);
  out += t.detached ? ",\"detached\":true" : ",\"detached\":false";
  out += ",\"window_owner\":";
  append_json_text(out, t.window_owner);
  out += ",\"window_state\":";
  append_json_text(out, t.window_state);
  out += ",\"owner_generation\":";
  workspace_append_u64(out, t.owner_generation);
  out += ",\"owner_instance_id\":";
  append_json_text(out, t.owner_instance_id);
  out += ",\"state\":";
  // Inserted as it is, without escaping or checking, so it must already be one complete JSON
  // value. An empty string would give "state":} and spoil the whole file.
  out += t.state;
  out += '}';
}

void append_profile_file(std::string& out, const WorkspaceProfile& p) {
  out += "{\"active_id\":";
  append_json_text(out, p.active_id);
  out += ",\"tabs\":[";
  for (std::size_t i = 0; i < p.tabs.size(); ++i) {
    // The comma goes before each tab but the first, so an empty list gives [] and one tab gives no
    // comma.
    if (i) out += ',';
    append_tab_file(out, p.tabs[i]);
  }
  out += "],\"cloud_sync_version\":";
  workspace_append_u64(out, p.cloud_sync_version);
  out += p.legacy_chart_session_imported ? ",\"legacy_chart_session_imported\":true}"
                                         : ",\"legacy_chart_session_imported\":false}";
}

// Gives the length append_profile_file would produce, without copying the states, which may be
// large. For two tabs of 150 bytes without state and states of 10 and 20, the loop adds 161 and
// 171, making 332; one comma comes off, leaving 331, and the shell's length is added.
std::size_t profile_file_size(const WorkspaceProfile& p) {
  // Everything but the states is small: render it without them and add their
  // lengths (the state text is placed verbatim).
  std::size_t total = 0;
  std::string scratch;
  // Reused for all tabs. Each field the file writer prints has to be copied into it, or the result
  // comes out too short or too long.
  WorkspaceTab bare;
  for (const auto& t : p.tabs) {
    scratch.clear();
    bare.id = t.id;
    bare.title = t.title;
    bare.revision = t.revision;
    bare.updated_at = t.updated_at;
    bare.detached = t.detached;
    bare.window_owner = t.window_owner;
    bare.window_state = t.window_state;
    bare.owner_generation = t.owner_generation;
    bare.owner_instance_id = t.owner_instance_id;
    // Cleared so that the rendered tab holds no state bytes; the real length is added separately
    // below.
    bare.state.clear();
    append_tab_file(scratch, bare);
    total += scratch.size() + t.state.size() + 1;  // +1: the comma (one too many, taken off below)
  }
  // Two tabs have one comma between them but were counted with two. With no tabs nothing was
  // added, and subtracting would wrap the unsigned total around.
  if (!p.tabs.empty()) total -= 1;
  // Left without tabs, so it renders everything around them, the brackets of the empty list
  // included. Its tabs must stay empty or they would be counted twice.
  WorkspaceProfile shell;
  shell.active_id = p.active_id;
  shell.cloud_sync_version = p.cloud_sync_version;
  shell.legacy_chart_session_imported = p.legacy_chart_session_imported;
  scratch.clear();
  append_profile_file(scratch, shell);
  return total + scratch.size();
}

// Writes the same ten fields as the file form but with the keys in alphabetical order, so the two
// writers cannot replace each other where the exact bytes matter. The state is inserted unchecked
// here as well.
void append_tab_reply(std::string& out, const WorkspaceTab& t) {
  out += t.detached ? "{\"detached\":true" : "{\"detached\":false";
  out += ",\"id\":";
  append_json_text(out, t.id);
  out += ",\"owner_generation\":";
  workspace_append_u64(out, t.owner_generation);
  out += ",\"owner_instance_id\":";
  append_json_text(out, t.owner_instance_id);
  out += ",\"revision\":";
  workspace_append_u64(out, t.revision);
  out += ",\"state\":";
  out += t.state;
  out += ",\"title\":";
  append_json_text(out, t.title);
  out += ",\"updated_at\":";
  workspace_append_u64(out, t.updated_at);
  out += ",\"window_owner\":";
  append_json_text(out, t.window_owner);
  out += ",\"window_state\":";
  append_json_text(out, t.window_state);
  out += '}';
}

// Alphabetical order puts the tabs last, after the two sync fields, whereas the file form has them
// second. The closing brace is therefore written after the list and not with the boolean.
void append_profile_reply(std::string& out, const WorkspaceProfile& p) {
  out += "{\"active_id\":";
  append_json_text(out, p.active_id);
  out += ",\"cloud_sync_version\":";
  workspace_append_u64(out, p.cloud_sync_version);
  out += p.legacy_chart_session_imported ? ",\"legacy_chart_session_imported\":true"
                                         : ",\"legacy_chart_session_imported\":false";
  out += ",\"tabs\":[";
  for (std::size_t i = 0; i < p.tabs.size(); ++i) {
    if (i) out += ',';
    append_tab_reply(out, p.tabs[i]);
  }
  out += "]}";
}

// Nests the reply form of the tab, so the keys are in alphabetical order at both levels, although
// the table for reading this record starts with the version.
void append_deleted_reply(std::string& out, const RecentlyDeletedWorkspace& e) {
  out += "{\"deleted_at\":";
  workspace_append_u64(out, e.deleted_at);
  out += ",\"profile_id\":";
  append_json_text(out, e.profile_id);
  out += ",\"tab\":";
  append_tab_reply(out, e.tab);
  out += ",\"version\":";
  workspace_append_u64(out, e.version);
  out += '}';
}

}  // namespace orv::workspace
