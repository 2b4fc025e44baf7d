// Test-only: the real service on loopback with a temporary data folder, a local
// access token and a settable account session, for the workspace and native
// storage route tests. Not part of the service.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/data_folder.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/workspace/native_storage.hpp"
#include "backend/workspace/profile_transitions.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "platform/environment.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::workspace::testing {

inline constexpr const char* kWorkspaceToken = "d29ya3NwYWNlLXNlc3Npb24tdGVzdC10b2tlbg";

class WorkspaceRoutesTest : public ::testing::Test {
 protected:
  // Every file the service opened, made or moved in its folders has an entry
  // of the data folder's table.
  void TearDown() override {
    for (const std::string& path : data_files_.unlisted()) ADD_FAILURE() << "no table entry for " << path;
  }

  WorkspaceRoutesTest()
      : instance_(env::Values{{"ORVANTA_APP_INSTANCE_ID", std::string("run-one")}}),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          auto in = history::testing::history_service_inputs(port, kWorkspaceToken, logs_.path(), data_.path(), 1);
          in.runtime.resource_dir = resources_.path();
          state_ = make_app_state(std::move(in));
          return build_router(state_);
        }) {
    reset_deleted_workspaces_for_test();
    reset_native_storage_lock_for_test();
    reset_retired_write_notice_for_test();
    fail_native_storage_links_for_test(false);
  }
  ~WorkspaceRoutesTest() override { fail_native_storage_links_for_test(false); }

  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                       test::HeaderList headers = {}) {
    headers.emplace_back("x-ov-local-auth", kWorkspaceToken);
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    test::HttpTestClient client(server_.port());
    return client.request(method, target, headers, body);
  }
  static nlohmann::json json_of(const test::HttpReply& r) { return nlohmann::json::parse(r.body); }

  // Signs the session in as `account_id` ("" signs out).
  void sign_in(const std::string& account_id) {
    auto session = state_->account_session.lock();
    (*session)->account_id = account_id;
  }
  // A new run of the application: another instance id.
  void restart_as(const std::string& instance) {
    restarted_ = std::make_unique<env::ScopedOverride>(env::Values{{"ORVANTA_APP_INSTANCE_ID", instance}});
  }

  std::filesystem::path state_file(const std::string& name) const { return data_.path() / "user_state" / name; }
  static std::string file_bytes(const std::filesystem::path& p) {
    return test::read_file_or_empty(p);
  }
  // Places a file atomically (write aside, then rename), as a writer would.
  static void put_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    auto temp = p;
    temp += ".place";
    std::ofstream(temp, std::ios::binary) << bytes;
    std::filesystem::rename(temp, p);
  }
  static std::vector<std::string> folder_names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir data_, resources_, logs_;
  data_folder::DataFolderWatch data_files_{data_.path(), logs_.path()};
  env::ScopedOverride instance_;
  std::unique_ptr<env::ScopedOverride> restarted_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

}  // namespace orv::workspace::testing
