// Starting other programs from an argument vector, never through a shell.
// Every child of the product starts here.
//
// The child gets standard input from /dev/null, its standard output and error
// appended to a chosen file, handed descriptors, or discarded; no descriptor of
// ours other than those three; default signal dispositions and an empty
// signal mask (whatever this process blocks or catches), so that a listener
// or pipe of this process never leaks into a long-lived child and a stop
// signal always reaches it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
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
  // The child's environment as "NAME=value" texts; empty: this process's.
  std::vector<std::string> env;
  // Descriptors of ours that become the child's standard output and error
  // (-1: `output` as above).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child's working folder; empty: this process's.
  std::filesystem::path cwd;
  // The child gets SIGTERM when this process ends, also by SIGKILL, and not
  // before, whatever thread asks for the spawn (see spawn_process).
  bool end_with_parent = false;
  // The child's file-creation mask; unset: this process's.
  std::optional<mode_t> umask;
};

// Starts the program and returns its pid without waiting (the caller reaps
// it). Fails with `spawn_failed` and the system's text when the program
// cannot be started (not found, not executable, a bad working folder).
//
// The kernel ties the parent-death signal to the thread that spawns, so a
// spawn with `end_with_parent` is handed to one process-wide launcher thread
// that is created at the first such spawn and never ends; the caller waits
// for its outcome (the start, not the child). That thread blocks every signal
// and runs nothing else. Without it (it cannot be created) the spawn fails
// rather than starting a child that a thread's end would stop. Other spawns
// run on the calling thread. Whatever the thread, the child starts with what
// the header's top says, the working folder and umask of `spec` or of this
// process (both process-wide).
Result<int> spawn_process(const LaunchSpec& spec);

struct ExitStatus {
  bool success = false;   // exited with status 0
  int code = -1;          // the exit status, or -1 when a signal ended it
  int signal = 0;         // the ending signal, or 0
  // "exit status: 3" or "signal: 9", as the status is usually written.
  std::string description;
};

// Waits until `deadline` for the child `pid` to end and reaps it: its wait
// status, nullopt when it was not handed back by then (still running, held by
// a tracer, stuck in an uninterruptible wait), or `not_a_child` when this
// process has no such child (any more). Awaits a process descriptor where the
// kernel has them; the looks at a child that ended but is not yet handed back
// are paced, never a spin.
Result<std::optional<int>> reap_child_by(int pid, std::chrono::steady_clock::time_point deadline);

// Runs the program and waits at most `limit` for it to end. Returns its exit
// status, or the start failure (`spawn_failed` with the system's text; an empty
// argv too), or `timed_out` once the limit passed, or `cancelled` once `stop`
// (when given) is set: the child is then killed, with its process group when
// it leads a new session, and reaped. A child that is not handed back within
// 3 s of its end (held by a tracer, stuck in an uninterruptible wait) is left
// unreaped and the run fails all the same.
Result<ExitStatus> run_and_wait(const LaunchSpec& spec, std::chrono::milliseconds limit,
                                const std::atomic<bool>* stop = nullptr);

}  // namespace orv::proc
