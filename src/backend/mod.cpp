#include "backend/mod.hpp"

#include <cstdio>
#include <string>

#include "backend/core/runtime_env.hpp"
#include "backend/server.hpp"

namespace orv {

Task<Result<void>> reserved_port_check(std::filesystem::path front_end_dir, TcpListener listener) {
  RuntimeEnv env = read_runtime_env(front_end_dir);
  auto port = listener.local_port();
  if (!port) co_return std::unexpected(port.error());  // the listener closes with this frame
  if (*port != env.inproc_port) {
    co_return fail("reserved_port_mismatch", "reserved Inproc port mismatch: config=" +
                                                 std::to_string(env.inproc_port) +
                                                 " listener=" + std::to_string(*port));
  }
  co_return co_await backend_server_boot(std::move(env), std::move(listener));
}

void backend_runtime_thread(std::filesystem::path front_end_dir, TcpListener listener) {
  auto runtime = AsyncRuntime::create();
  if (!runtime) {
    std::fprintf(stderr, "inproc backend runtime failed: %s\n", runtime.error().message.c_str());
    return;  // the listener closes here
  }
  auto result = (*runtime)->block_on(reserved_port_check(std::move(front_end_dir), std::move(listener)));
  if (!result) {
    std::fprintf(stderr, "inproc backend stopped: %s\n", result.error().message.c_str());
  }
  (*runtime)->shutdown();
}

}  // namespace orv
