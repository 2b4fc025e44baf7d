// Test-only: the service state inputs shared by the tests and benchmarks that
// run the history routes in front of a loopback fake sidecar. Not part of the
// service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "platform/secret_store.hpp"

namespace orv::history::testing {

// Inputs of a service listening on `port` whose local history token is
// `token`, logging into `log_dir`, keeping its data and resources in
// `data_dir`, with its sidecar on `sidecar_port`, fresh outbound clients and
// an in-memory key-chain (never the desktop's): signed out.
inline AppStateInputs history_service_inputs(uint16_t port, std::string token, const std::filesystem::path& log_dir,
                                             const std::filesystem::path& data_dir, uint16_t sidecar_port) {
  AppStateInputs in;
  in.runtime.inproc_port = port;
  in.runtime.local_history_token = std::move(token);
  in.runtime.log_dir = log_dir;
  in.runtime.app_data_dir = data_dir;
  in.runtime.resource_dir = data_dir;
  in.runtime.python_fallback_port = sidecar_port;
  in.backend_client = *HttpClientHolder::create(fresh_client_builder);
  in.transport_client = in.backend_client;
  in.secret_store = std::make_shared<MemorySecretStore>();
  return in;
}

}  // namespace orv::history::testing
