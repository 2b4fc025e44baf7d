// Test-only: the real service router over a state whose folders are
// temporary, whose account service is a scripted fake and whose sidecar port
// has no listener. Not part of the service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/core/background_logging.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/server.hpp"
#include "support/child_process.hpp"
#include "support/fake_account_service.hpp"
#include "support/jsonl_file.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::diagnostics::testing {

// Given to the state as local_history_token, so a test that has to match the running service's
// token can send this constant.
inline constexpr const char* kRunToken = "ZGlhZ25vc3RpY3MtcnVuLXRva2VuLTAx";

// Member order matters here: the callback given to server_ reads the folders, the fake service and
// the port and assigns state_, so these are declared, and therefore constructed, before it.
// Destruction runs the other way and ends the server while they still exist.
class DiagnosticsRouteTest : public ::testing::Test {
 protected:
  DiagnosticsRouteTest()
      : sidecar_port_(static_cast<uint16_t>(test::free_loopback_port())),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in;
          in.runtime.inproc_port = port;
          in.runtime.local_history_token = kRunToken;
          in.runtime.log_dir = logs_.path();
          in.runtime.app_data_dir = data_.path();
          in.runtime.resource_dir = data_.path() / "front";
          in.runtime.python_fallback_port = sidecar_port_;
          in.runtime.app_version = "0.1.67";
          // The base ends in two slashes, so account service addresses are built from an untidy
          // base.
          in.endpoints.auth_api = service_.base_url() + "//";
          in.backend_client = *HttpClientHolder::create(fresh_client_builder);
          in.transport_client = in.backend_client;
          state_ = make_app_state(std::move(in));
          return build_router(state_);
        }) {}

  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target, headers);
  }
  // `headers` is taken by value because the content type is appended to it; the caller's list
  // stays as it was.
  test::HttpReply post_json(const std::string& target, const std::string& body, test::HeaderList headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    test::HttpTestClient client(server_.port());
    return client.request("POST", target, headers, body);
  }
  // Every record of <logs>/<file> written so far through `writer`.
  std::vector<nlohmann::json> log_records(const LogWriterHandle& writer, const char* file) {
    // A numbered marker is submitted last and the file is read until it shows up, which relies on
    // the writer keeping the order of submission. The markers are then removed, those of earlier
    // calls too: a second call waits for "marker-2" and drops "marker-1" with it.
    const std::string marker = "marker-" + std::to_string(++markers_);
    submit_runtime_log(writer, logs_.path(), file, {{"test_marker", marker}});
    auto records = test::jsonl_until(logs_.path() / file, "test_marker", marker);
    std::erase_if(records, [](const nlohmann::json& r) { return r.is_object() && r.contains("test_marker"); });
    return records;
  }

  test::TempDir logs_, data_;
  test::FakeAccountService service_;
  uint16_t sidecar_port_;
  AppStateHandle state_;
  test::LoopbackServer server_;
  int markers_ = 0;
};

}  // namespace orv::diagnostics::testing
