// The entry points of the GTK window shell when it is built as a loadable
// module (see platform/window_shell_module.hpp).
#include <glib-unix.h>

#include <csignal>

#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/window_shell_module.hpp"

using orv::shell::GtkShellOptions;
using orv::shell::GtkWindowShell;
using orv::shell::WindowShell;

extern "C" {

// The first call initialises GTK; later ones repeat its answer.
__attribute__((visibility("default"))) bool orv_shell_module_display_available() {
  return GtkWindowShell::display_available();
}

// The caller owns the returned shell. A worker_threads below 1 still gives one worker.
__attribute__((visibility("default"))) WindowShell* orv_shell_module_create(const char* application_id,
                                                                            int worker_threads) {
  return new GtkWindowShell(GtkShellOptions{application_id, worker_threads});
}

// The sources keep the bare pointer, so the shell must outlive their last dispatch.
__attribute__((visibility("default"))) void orv_shell_module_exit_on_stop_signals(WindowShell* shell,
                                                                                  int already_received) {
  for (int sig : {SIGINT, SIGTERM}) {
    // GLib runs this callback from the main loop, not in the signal handler, so request_exit may
    // call listeners.
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<WindowShell*>(data)->request_exit(0);
          // Stays installed: a run-event callback may prevent the exit, and the next signal asks
          // again.
          return G_SOURCE_CONTINUE;
        },
        shell);
  }
  if (already_received != 0) {
    // Queued, so that the request reaches a running loop and its run-event callback.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<WindowShell*>(data)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        shell);
  }
}

}  // extern "C"
