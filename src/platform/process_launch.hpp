// Starting other programs from an argument vector, never through a shell.
//
// The child gets standard input from /dev/null, its standard output and error
// appended to a chosen file (or discarded), no descriptor of ours other than
// those three, default signal dispositions and an empty signal mask, so that a
// listener or pipe of this process never leaks into a long-lived child.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace orv::proc {

struct LaunchSpec {
  // argv[0] is an absolute path or a program name looked up in PATH.
  std::vector<std::string> argv;
  // Standard output and error are appended here (created 0600, never through a
  // final link); empty: discarded.
  std::filesystem::path output;
  // Starts the child as the leader of a new session (no controlling terminal),
  // so that it outlives this process's terminal.
  bool new_session = false;
};

struct ExitStatus {
  bool success = false;   // exited with status 0
  int code = -1;          // the exit status, or -1 when a signal ended it
  int signal = 0;         // the ending signal, or 0
  // "exit status: 3" or "signal: 9", as the status is usually written.
  std::string description;
};

// Runs the program and waits for it to end. Returns its exit status, or the
// start failure (`spawn_failed` with the system's text; an empty argv too).
Result<ExitStatus> run_and_wait(const LaunchSpec& spec);

}  // namespace orv::proc
