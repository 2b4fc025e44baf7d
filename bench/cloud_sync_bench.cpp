// Cloud sync hot paths, each beside a reference from the same run:
//   PUT /api/sync/notes of a 20 MB body through the service to a loopback
//   account-service stand-in, beside a direct libcurl PUT of the same bytes to
//   it (aim: within 1.3x);
//   an outbox PUT of a 20 MB pending record over an existing one, beside two
//   write_account_state_file calls plus one nlohmann-json parse of the bytes
//   (aim: within 1.5x);
//   a conflict list page over 50 records of 10 MB, beside
//   nlohmann::json::accept of the same files (aim: within 1.5x).
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "backend/cloud_sync/account_state_files.hpp"
#include "backend/cloud_sync/pending_sync.hpp"
#include "backend/cloud_sync/sync_conflicts.hpp"
#include "backend/cloud_sync/sync_gate.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/server.hpp"
#include "platform/private_files.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

// A JSON object of about `bytes` bytes: rows of numbers and short texts.
std::string cloud_bench_rows(std::size_t bytes) {
  std::string out = R"({"rows":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"t":)" + std::to_string(1'700'000'000 + i) + R"(,"o":12.5,"c":13.25,"s":"row-text-)" +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}

orv::AppStateHandle cloud_bench_state(const std::filesystem::path& data, uint16_t port, std::string auth) {
  orv::AppStateInputs in;
  in.runtime.inproc_port = port;
  in.runtime.local_history_token = "YmVuY2gtbG9jYWwtdG9rZW4tY2xvdWQtc3luYy0x";
  in.runtime.app_data_dir = data;
  in.runtime.log_dir = data;
  in.runtime.resource_dir = data;
  in.endpoints.auth_api = std::move(auth);
  in.backend_client = *orv::HttpClientHolder::create(orv::fresh_client_builder);
  in.transport_client = in.backend_client;
  in.secret_store = std::make_shared<orv::MemorySecretStore>();
  auto s = orv::make_app_state(std::move(in));
  (void)orv::account::store_account_session(
      *s, {"bench-token", "usr_bench", orv::system_task_clock().wall_secs() + 3600, false}, false);
  orv::cloud_sync::mark_sync_reconciled(*s);
  return s;
}

orv::test::FakeHttpServer& cloud_bench_peer() {
  static orv::test::FakeHttpServer peer([](const orv::test::FakeRequest&) {
    orv::test::FakeReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"s":"ok","version":13})";
    return r;
  });
  return peer;
}

void BM_SyncPutThroughService(benchmark::State& st) {
  static orv::test::TempDir data;
  const std::string body = cloud_bench_rows(20'000'000);
  orv::AppStateHandle state;
  orv::test::LoopbackServer server([&](uint16_t port) -> std::shared_ptr<const orv::http::Router> {
    state = cloud_bench_state(data.path(), port, cloud_bench_peer().base_url());
    return orv::build_router(state);
  });
  orv::test::HttpTestClient client(server.port());
  for (auto _ : st) {
    auto r = client.request("PUT", "/api/sync/notes",
                            {{"x-ov-local-auth", state->runtime.local_history_token},
                             {"Content-Type", "application/json"},
                             {"If-Match", "12"}},
                            body);
    if (r.status != 200) st.SkipWithError(("status " + std::to_string(r.status) + " " + r.body).c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}

size_t cloud_bench_discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_DirectCurlPutReference(benchmark::State& st) {
  const std::string body = cloud_bench_rows(20'000'000);
  const std::string url = cloud_bench_peer().base_url() + "/account/sync/notes";
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "If-Match: 12");
  for (auto _ : st) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &cloud_bench_discard);
    if (curl_easy_perform(curl) != CURLE_OK) st.SkipWithError("curl failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}

std::string cloud_bench_pending(const std::string& envelope, const nlohmann::json& expected) {
  return R"({"base_version":0,"baseline":null,"bucket":"notes","envelope":)" + envelope +
         R"(,"expected_revision":)" + expected.dump() + R"(,"profile_id":"usr_bench","schema_version":1})";
}

void BM_OutboxPut(benchmark::State& st) {
  orv::test::TempDir data;
  auto state = cloud_bench_state(data.path(), 9001, "http://127.0.0.1:1");
  const std::string envelope = cloud_bench_rows(20'000'000);
  std::optional<std::string> revision;
  auto put = [&](nlohmann::json expected) {
    boost::asio::io_context ctx;
    std::optional<orv::http::Response> reply;
    std::string body = cloud_bench_pending(envelope, expected);
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          reply = co_await orv::cloud_sync::pending_sync_request(*state, orv::cloud_sync::PendingSyncRoute::kPutPending,
                                                                 "usr_bench", "notes", std::move(body), false);
        },
        boost::asio::detached);
    ctx.run();
    auto parsed = nlohmann::json::parse(reply->body);
    if (reply->status != 200) return false;
    revision = parsed["revision"].get<std::string>();
    return true;
  };
  if (!put(nullptr)) st.SkipWithError("first put failed");
  for (auto _ : st) {
    if (!put(*revision)) st.SkipWithError("put failed");
  }
}

void BM_OutboxPutReference(benchmark::State& st) {
  orv::test::TempDir data;
  const std::string bytes = cloud_bench_pending(cloud_bench_rows(20'000'000), "x");
  const auto dir = data.path() / "ref";
  (void)orv::create_private_dirs(dir);
  for (auto _ : st) {
    auto value = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(value);
    if (!orv::cloud_sync::write_account_state_file(dir / "notes.previous.json", bytes) ||
        !orv::cloud_sync::write_account_state_file(dir / "notes.json", bytes))
      st.SkipWithError("write failed");
  }
}

const orv::test::TempDir& cloud_bench_conflicts() {
  static orv::test::TempDir data;
  static bool made = [] {
    const auto dir = orv::cloud_sync::sync_conflicts_dir(data.path());
    std::filesystem::create_directories(dir);
    const std::string rows = cloud_bench_rows(10'000'000);
    for (int i = 0; i < 50; ++i) {
      const std::string record = R"({"bucket":"notes","profile_id":"usr_bench","saved_at":)" + std::to_string(i) +
                                 R"(,"local":{"payload":)" + rows + R"(},"cloud":{"version":3}})";
      std::ofstream(dir / ("notes-" + std::to_string(1'700'000'000 + i) + "-bench.json")) << record;
    }
    return true;
  }();
  (void)made;
  return data;
}

void BM_ConflictListPage(benchmark::State& st) {
  const auto& data = cloud_bench_conflicts();
  auto state = cloud_bench_state(data.path(), 9001, "http://127.0.0.1:1");
  for (auto _ : st) {
    auto reply = orv::cloud_sync::list_sync_conflicts(*state, "usr_bench", std::nullopt, std::nullopt);
    if (reply.body.find("notes-1700000049-bench.json") == std::string::npos) st.SkipWithError("page incomplete");
  }
}

void BM_ConflictAcceptReference(benchmark::State& st) {
  const auto& data = cloud_bench_conflicts();
  const auto dir = orv::cloud_sync::sync_conflicts_dir(data.path());
  for (auto _ : st) {
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      auto bytes = orv::read_file(e.path());
      if (!bytes || !nlohmann::json::accept(*bytes)) st.SkipWithError("not JSON");
    }
  }
}

}  // namespace

BENCHMARK(BM_SyncPutThroughService)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCurlPutReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboxPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutboxPutReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConflictListPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConflictAcceptReference)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
