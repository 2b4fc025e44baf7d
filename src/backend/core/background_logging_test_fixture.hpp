// Test-only: waits for the process-wide log writers, for a test that points
// them at a temporary folder of its own. A record still queued when the test
// removes the folder would make the folder again when it is written (the
// appender makes missing folders), and leave it behind. Not part of the service.
#pragma once

#include <chrono>
#include <thread>

#include "backend/core/background_logging.hpp"
#include "support/test_paths.hpp"

namespace orv::testing {

// Waits until each process-wide writer has finished every record handed to
// it so far (at most `limit`); false when one is still busy then.
inline bool wait_for_log_writers(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (const LogWriterHandle* writer : {&shared_runtime_log_writer(), &webview_event_log_writer(),
                                        &host_sample_log_writer(), &crash_trace_log_writer()}) {
    while (writer->stats().completed.load() < writer->stats().accepted.load()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Makes every test folder of the program wait for the writers (as above)
// before it is removed; a test program whose tests log into their folders
// calls it once, before the tests run.
inline void wait_for_log_writers_before_folder_removal() {
  test::set_temp_dir_removal_wait([] { (void)wait_for_log_writers(); });
}

}  // namespace orv::testing
