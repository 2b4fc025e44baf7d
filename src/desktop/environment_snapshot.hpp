// The environment snapshot: how this run was set up (product, version, host,
// folders, ports, the Python sidecar's interpreter and health, the entry URL,
// whether this is the first start on the data folder), written to
// <runtime>/environment_snapshot.json at every start. Diagnostic only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct SnapshotInputs {
  std::filesystem::path front_end;
  std::string launch_mode;  // "started"
  std::string entry_url;    // may hold the token: only the origin is written
  uint16_t inproc_port = 0;
  uint16_t python_port = 0;
  bool health_ok = false;
  // The interpreter the sidecar was started with; unset: the snapshot looks
  // for one itself.
  std::optional<std::filesystem::path> interpreter;
};

// "app_venv" inside <front-end>/.venv, "app_embedded" inside the front-end
// folder, else "system"; "missing" without an interpreter. Whole components.
std::string python_runtime_kind(const std::filesystem::path& front_end,
                                const std::filesystem::path* interpreter);

// The snapshot text (key-sorted, two-space indent, no final line feed) for
// the given inputs, host values and first-start flag.
std::string environment_snapshot_text(const SnapshotInputs& in, bool first_start);

// Writes the snapshot to runtime_dir()/environment_snapshot.json through a
// private temporary file and a rename (a pipe there is replaced, nothing
// waits). What the rename may not replace (a folder, a link, a file of
// another user or writable by others) is first moved aside as
// environment_snapshot.corrupt-<ms>.json; a failure goes to launcher.log.
void environment_snapshot_write(const SnapshotInputs& in);

}  // namespace orv
