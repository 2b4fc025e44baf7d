// The growth table's context and the assembled table (the rows live in
// growth_rows_*.cpp, one file per kind of input).
#include "support/growth_table.hpp"

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "support/test_paths.hpp"

namespace orv::test {

namespace fs = std::filesystem;

// Defined here and only declared in the header, so that includers of the header need not know
// AppStateHandle.
struct GrowthContext::StateHolder {
  AppStateHandle handle;
};

// root_ is read from dir_, which works because dir_ is declared first and so is initialized first.
// Errors go into ec and are dropped: a folder that could not be made shows up later, when a row
// uses it.
GrowthContext::GrowthContext() : dir_(std::make_unique<TempDir>()), root_(dir_->path()) {
  std::error_code ec;
  for (const fs::path& p : {root_ / "data", root_ / "resources"}) {
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
  }
}

// The destructor has to be defined in this file, since the header leaves TempDir and StateHolder
// incomplete and unique_ptr needs the whole type to delete it.
GrowthContext::~GrowthContext() {
  state_.reset();  // before its folder goes
}

// The first call builds the state and later calls return the same one, so rows that share a
// context share its state as well. The reference is good as long as the context lives. When no
// HTTP client can be made, backend_client keeps its default and the state is built all the same.
AppState& GrowthContext::state() {
  if (!state_) {
    AppStateInputs in;
    in.runtime.app_data_dir = data();
    in.runtime.resource_dir = root_ / "resources";
    in.runtime.log_dir = root_ / "logs";
    // Rows whose input is a reply fetch it from a loopback peer.
    if (auto client = HttpClientHolder::create(fresh_client_builder)) in.backend_client = std::move(*client);
    state_ = std::make_unique<StateHolder>(StateHolder{make_app_state(std::move(in))});
  }
  return *state_->handle;
}

fs::path GrowthContext::put(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Folders the service made are 0700; readers refuse ones others may write.
  fs::path dir = root_;
  // For a path "data/a/x" under the root, this sets the mode of "data" and then of "data/a". A
  // file directly in the root gives "." and a path outside it starts with "..", so both stop
  // before any mode is changed.
  for (const fs::path& part : path.parent_path().lexically_relative(root_)) {
    if (part == "." || part == "..") break;  // only folders of this context
    dir /= part;
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  // Removing first gives a new file: a link at this path is dropped instead of written through,
  // and the old file's mode does not carry over.
  fs::remove(path, ec);
  {
    // The inner scope closes the stream, which flushes it, before the mode is set and the path is
    // handed to a reader.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return path;
}

// Built once, on the first call, and kept to the end of the program, so references to rows stay
// valid. The order of the calls below is the order of the table.
const std::vector<GrowthRow>& growth_table() {
  static const std::vector<GrowthRow> rows = [] {
    std::vector<GrowthRow> all;
    add_request_rows(all);
    add_reply_rows(all);
    add_file_rows(all);
    add_text_rows(all);
    add_store_rows(all);
    add_engine_rows(all);
    add_futures_rows(all);
    add_service_rows(all);
    add_more_a_rows(all);
    add_more_b_rows(all);
    add_more_c_rows(all);
    return all;
  }();
  return rows;
}

}  // namespace orv::test

namespace orv::test {

namespace {

// An unreadable file gives an empty text, not an error.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cast matters: isalnum() is undefined for a negative char, which a UTF-8 byte in a source
// file can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `code` (a line, its comment cut) calls one of the readers of
// outside text as JSON: the generic readers, the engine's strict reader and
// the SIMD reader's parse.
bool calls_json_reader(std::string_view code) {
  // The open parenthesis is part of each pattern, so a mere mention of a name does not match. A
  // qualifier in front does not hide a call, since ':' is not a name character.
  static constexpr std::string_view kCalls[] = {
      "parse_json_text(", "parse_json_document(", "parse_json_unique_members(", "parse_json_or_discarded(",
      "json::parse(",     "Json::parse(",         "JsonDocument::parse(",       "json_object_members(",
      "parser.parse(",    "parser.iterate("};
  // A rejected match moves the search on by one character instead of ending it, so a real call
  // later on the same line is still found.
  for (std::string_view call : kCalls)
    for (std::size_t at = code.find(call); at != std::string_view::npos; at = code.find(call, at + 1)) {
      // A call, not a longer name that ends the same way ("my_parse_json_text(").
      if (at && is_name_char(code[at - 1])) continue;
      return true;
    }
  return false;
}

// The function a line at the left margin starts to define ("Result<X>
// read_x(std::string_view s) {" defines read_x; "a::B::f(" defines f), as
// scripts/check-outbound-peers.py finds it; empty for any other line.
std::string defined_function(std::string_view line) {
  if (line.empty() || std::isspace(static_cast<unsigned char>(line[0])) || line[0] == '#' || line[0] == '}' ||
      line[0] == '*' || line.starts_with("//") || line.starts_with("/*"))
    return {};
  // The word must end where the keyword ends: "struct X" is skipped, but a line that starts with
  // "structure_of(" is not.
  for (std::string_view word : {"namespace", "using", "template", "struct", "class", "enum", "static_assert",
                                "return", "extern"})
    if (line.starts_with(word) && (line.size() == word.size() || !is_name_char(line[word.size()]))) return {};
  const std::size_t paren = line.find('(');
  if (paren == std::string_view::npos) return {};
  std::string_view head = line.substr(0, paren);
  // One of these characters before the first parenthesis means an initializer or a statement, as
  // in "const auto x = make(", not a definition.
  if (head.find_first_of(";=)") != std::string_view::npos) return {};
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  // Walks back from the parenthesis over name characters, ':' and '~', so "Result<X> read_x"
  // yields "read_x". Leading colons and digits are then dropped. If nothing is left, as for "bool
  // operator<", the result is empty and the caller stays with the previous function.
  std::size_t start = head.size();
  while (start && (is_name_char(head[start - 1]) || head[start - 1] == ':' || head[start - 1] == '~')) --start;
  while (start < head.size() && (head[start] == ':' || std::isdigit(static_cast<unsigned char>(head[start])))) ++start;
  const std::string_view name = head.substr(start);
  const std::size_t colon = name.rfind("::");
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 2));
}

// The functions of `text` that call a JSON reader ("?" for a call before any
// definition), each once.
std::set<std::string> reader_functions(std::string_view text) {
  std::set<std::string> out;
  // The name carries over from line to line until the next definition, which is how an indented
  // call finds its function.
  std::string function = "?";
  for (std::size_t at = 0; at < text.size();) {
    // The min() handles a last line without a line feed, where find() returns npos.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The definition is looked for before the call, so a function written on one line is charged
    // with its own call.
    if (std::string name = defined_function(line); !name.empty()) function = std::move(name);
    if (calls_json_reader(line.substr(0, line.find("//")))) out.insert(function);
  }
  return out;
}

bool is_product_source(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.extension() == ".cpp" && !name.ends_with("_test.cpp") && !name.ends_with("_fuzz.cpp");
}

std::string last_name(std::string_view function) {
  const std::size_t colon = function.rfind("::");
  return std::string(colon == std::string_view::npos ? function : function.substr(colon + 2));
}

}  // namespace

// Works in four steps: read the allow list, scan the sources for calls, hold the rows against the
// sites found, then do the same with the readers of the fuzz targets. Faults are collected and not
// thrown, so one run names them all.
std::vector<std::string> growth_inventory_faults(const fs::path& source_dir, const std::vector<GrowthRow>& rows,
                                                 const fs::path& allow_list) {
  std::vector<std::string> faults;
  // Functions as "<path>:<name>".
  std::map<std::string, std::string> allowed_functions, allowed_readers;
  {
    std::ifstream in(allow_list);
    if (!in) faults.push_back("allow list " + allow_list.string() + " unreadable");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string kind, name, reason;
      words >> kind >> name;
      // Takes the rest of the line, spaces included. With no words left the read fails and reason
      // stays empty, which the next test reports.
      std::getline(words >> std::ws, reason);
      if ((kind != "function" && kind != "reader") || name.empty() || reason.empty() ||
          (kind == "function" && name.find(':') == std::string::npos)) {
        faults.push_back("allow list line without kind, name and reason: " + line);
        continue;
      }
      (kind == "function" ? allowed_functions : allowed_readers)[name] = reason;
    }
  }

  // Every function of src/ and of the engine that calls a JSON reader.
  std::map<std::string, std::set<std::string>> sites;  // path -> functions
  for (const char* root : {"src", "client-market-executor/src"}) {
    std::error_code ec;
    // With the error_code forms a root that can't be opened ends the loop without an exception and
    // adds no sites.
    for (fs::recursive_directory_iterator it(source_dir / root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || !is_product_source(it->path())) continue;
      std::set<std::string> functions = reader_functions(file_text(it->path()));
      // The key is relative to source_dir with forward slashes, the same form as
      // GrowthRow::source, so the two can be compared as text.
      if (!functions.empty()) sites[it->path().lexically_relative(source_dir).generic_string()] = std::move(functions);
    }
  }
  auto is_site = [&](const std::string& file, const std::string& function) {
    const auto it = sites.find(file);
    return it != sites.end() && it->second.contains(function);
  };

  std::set<std::string> row_sites, row_functions;
  for (const GrowthRow& row : rows) {
    const std::string source(row.source);
    // Sites carry bare names because defined_function() returns bare names:
    // "SystemMatcher::intercept" is entered as "intercept". row_functions gets both forms, since
    // the fuzz list may use either.
    row_sites.insert(source + ":" + last_name(row.function));
    row_functions.insert(last_name(row.function));
    row_functions.insert(std::string(row.function));
    if (!row.generate) faults.push_back("row \"" + std::string(row.name) + "\" has no generator");
    // A source that can't be read gives an empty text and so is reported as not holding the
    // function.
    const std::string text = file_text(source_dir / row.source);
    if (text.find(last_name(row.function)) == std::string::npos)
      faults.push_back("row \"" + std::string(row.name) + "\": " + source + " does not hold " +
                       std::string(row.function));
    std::istringstream reached{std::string(row.reaches)};
    for (std::string helper; reached >> helper;) {
      row_sites.insert(source + ":" + helper);
      if (!is_site(source, helper))
        faults.push_back("row \"" + std::string(row.name) + "\" reaches " + helper + ", which reads no JSON in " +
                         source);
    }
  }

  for (const auto& [file, functions] : sites)
    for (const std::string& function : functions) {
      const std::string site = file + ":" + function;
      if (!row_sites.contains(site) && !allowed_functions.contains(site))
        faults.push_back(site + " reads JSON but no row of the growth table drives it (add a row, name it in the "
                               "reaches of the row that drives it, or an allow entry with its reason)");
    }
  for (const auto& [site, reason] : allowed_functions) {
    // Splits "src/a.cpp:f" at its last colon. There is one for sure: function entries without a
    // colon were turned away while the list was read.
    const std::size_t colon = site.rfind(':');
    if (!is_site(site.substr(0, colon), site.substr(colon + 1)))
      faults.push_back("stale allow entry: " + site + " reads no JSON");
    else if (row_sites.contains(site))
      faults.push_back("stale allow entry: a row drives " + site);
  }

  // The readers the fuzz targets know.
  std::set<std::string> fuzz_readers;
  {
    std::ifstream in(source_dir / "fuzz" / "readers.txt");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') fuzz_readers.insert(line);
  }
  // A reader is covered by its full name, by its last part, or by an allow entry under the exact
  // name.
  for (const std::string& reader : fuzz_readers)
    if (!row_functions.contains(reader) && !row_functions.contains(last_name(reader)) &&
        !allowed_readers.contains(reader))
      faults.push_back("reader " + reader + " of fuzz/readers.txt is in no row of the growth table");
  for (const auto& [reader, reason] : allowed_readers) {
    if (!fuzz_readers.contains(reader)) faults.push_back("stale allow entry: reader " + reader + " is not in fuzz/readers.txt");
    else if (row_functions.contains(reader)) faults.push_back("stale allow entry: a row drives " + reader);
  }
  return faults;
}

}  // namespace orv::test
