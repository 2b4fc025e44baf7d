// In the test programs built with this file (the service's and the
// desktop's) every test folder waits for the process-wide log writers before
// it is removed: a record still queued for a finished test's log folder
// would otherwise make the folder again and leave it behind.
#include "backend/core/background_logging_test_fixture.hpp"

namespace {
const bool kFoldersWaitForLogWriters = (orv::testing::wait_for_log_writers_before_folder_removal(), true);
}  // namespace
