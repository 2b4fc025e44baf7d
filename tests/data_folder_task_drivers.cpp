// The data folder harness's drivers for entries that no route of the service
// reads on its own: the logs (written by their writers, read back through
// the diagnostics package that exports them), the desktop program's files
// (its start-up steps, the runtime cache seeding, the close recovery, the web
// view folders) and the markers and caches read by one function.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "backend/account/installation_id.hpp"
#include "backend/core/background_logging.hpp"
#include "backend/core/config.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/diagnostics/diagnostics_package.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "backend/diagnostics/log_export.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "data_folder_harness.hpp"
#include "desktop/environment_snapshot.hpp"
#include "desktop/sidecar_launch.hpp"
#include "desktop/startup.hpp"
#include "platform/private_files.hpp"
#include "support/scoped_env.hpp"
#include "workspace_recovery/workspace_recovery.hpp"

namespace orv::test::harness {

namespace fs = std::filesystem;

namespace {

// A task's account of what it read: the bytes, or the error's code.
template <typename T>
Seen task_seen(const Result<T>& r, const std::string& ok) {
  // The leading true is the same for success and failure, so a caller tells them apart by 200 or
  // 500. `ok` is used only on success; on failure the error's code takes its place.
  return Seen{true, r ? 200 : 500, r ? ok : std::string(r.error().code)};
}

// The diagnostics package: the route that exports the logs and the runtime
// files, and so reads every log of the table.
Seen package(Service& svc) {
  // The package's probes of the sidecar and the listeners wait on processes
  // of their own; the harness drives its file reads.
  diagnostics::DiagnosticsProbeOptions& probes = diagnostics::diagnostics_probe_options();
  // /bin/false ends at once with a failing status, so the probe that runs curl never waits on a
  // connection. The options are changed through a reference and not put back here.
  probes.curl = "/bin/false";
  probes.port_connect_limit = std::chrono::milliseconds(20);
  probes.open_files_limit = std::chrono::milliseconds(20);
  probes.curl_wait_limit = std::chrono::milliseconds(20);
  return seen_of(svc.call("GET", "/app/diagnostics/package"));
}

// The export of one log (the package's reader of each log): the tail it
// puts in the package.
std::function<Seen(Service&)> log_export(bool in_runtime, std::string name) {
  // The name is captured by value, because the returned function is kept in a driver and called
  // long after this call has ended.
  return [in_runtime, name](Service& svc) {
    return run_bounded([&] {
      std::string archive;
      // `in_runtime` picks <data>/runtime, otherwise the log folder is used. The status below is
      // 200 whatever the export finds, so the outcome has to be judged by the archive's bytes.
      diagnostics::export_log_tail(archive, in_runtime ? svc.data() / "runtime" : svc.logs(), name,
                                   diagnostics::kFixedLogTailBytes, nullptr, "");
      return Seen{true, 200, archive};
    });
  };
}

// A task run with ORVANTA_APP_DATA_DIR (and the log folder) set to the
// service's folders, as the desktop program's steps find them.
// The variables the start-up steps publish are put back as they were, so
// that no later test inherits them.
Seen with_env(Service& svc, const std::function<Seen()>& task) {
  // Must outlive the run_bounded call at the end: its destructor puts the variables back, and the
  // task has to see the service's folders for its whole run.
  ScopedEnv env;
  for (const char* published : {"ORVANTA_INPROC_PORT", "ORVANTA_PYTHON_FALLBACK_PORT", "ORVANTA_LOCAL_HISTORY_TOKEN",
                                "ORVANTA_APP_INSTANCE_ID"}) {
    const char* now = std::getenv(published);
    // Setting a variable to the value it already has changes nothing yet; it makes `env` note the
    // variable, so that whatever the task publishes is undone later. An unset variable goes in as
    // nullopt, not as an empty string, so it ends up unset again. The value is copied before the
    // environment is touched, since getenv's pointer may not survive a change.
    env.set(published, now ? std::optional<std::string>(now) : std::nullopt);
  }
  env.set("ORVANTA_APP_DATA_DIR", svc.data().string());
  env.set("ORVANTA_LOG_DIR", svc.logs().string());
  return run_bounded(task);
}

// Builds a driver with the settings shared by this file's entries. `pattern` is kept as a view, so
// it must be a literal or come from table_pattern. `write` and `read_back` may be left out and are
// then empty functions. Callers adjust the returned driver where an entry differs, for example in
// `root`, `stores_marker` or `reply_reads`.
Driver task(std::string_view pattern, std::string relative, std::function<Seen(Service&)> read,
            std::function<Seen(Service&, std::string_view)> write = {},
            std::function<Seen(Service&)> read_back = {}) {
  Driver d;
  d.pattern = pattern;
  d.relative = std::move(relative);
  d.reply_reads = false;
  d.read = std::move(read);
  d.write = std::move(write);
  d.read_back = std::move(read_back);
  return d;
}

Driver on_logs(Driver d) {
  // Moves the entry from the driver's default root to the log folder; `relative` is then taken
  // from there.
  d.root = data_folder::Root::logs;
  return d;
}

// A log of the log folder written by the shared runtime writer's sink.
Driver shared_log(std::string_view pattern, std::string relative, std::string name) {
  // `relative` is the file under test and `name` the live log, and they differ for older copies.
  // With relative "client_events.log.1" and name "client_events.log", the read exports the .1
  // file, while the write appends to the live log and read_back exports the live log, where the
  // new line is.
  return on_logs(task(pattern, relative, log_export(false, relative), [name](Service& svc, std::string_view marker) {
    // The marker goes into the JSON text unescaped, so it must hold no quote or backslash if the
    // line is to stay valid JSON.
    const std::string line = "{\"harness\":\"" + std::string(marker) + "\"}\n";
    return run_bounded([&] { return task_seen(append_runtime_log_record(svc.logs(), name, line), ""); });
  }, log_export(false, name)));
}

// A small host log: 256 KiB with one older copy.
Driver small_log(std::string_view pattern, std::string relative, std::string name) {
  // The same split as in shared_log: read looks at `relative`, write and read_back at `name`. Here
  // the caller hands the size limit and the number of copies to the appender.
  return on_logs(task(pattern, relative, log_export(false, relative), [name](Service& svc, std::string_view marker) {
    const std::string line = "{\"harness\":\"" + std::string(marker) + "\"}\n";
    return run_bounded(
        [&] { return task_seen(runtime_log_append(svc.logs(), name, line, 256u * 1024, 1), ""); });
  }, log_export(false, name)));
}

// A file no in-process code writes (the sidecar's, another host's): the
// service's code that passes by it (the diagnostics package) must leave it.
// The package looks at them through observe_path of their folder (the
// harness calls it alone: the whole package costs a tenth of a second).
Driver passed_by(std::string_view pattern, std::string relative) {
  const bool folder = pattern.ends_with('/');
  // Has to be worked out before the next statement, which moves `relative` away.
  const fs::path looked = folder ? fs::path(relative) : fs::path(relative).parent_path();
  return task(pattern, std::move(relative), [looked](Service& svc) {
    return run_bounded([&] { return Seen{true, 200, diagnostics::observe_path("harness", svc.data() / looked).dump()}; });
  });
}

// A token of the local access form that holds `marker`.
std::string token_of(std::string_view marker) {
  std::string token;
  // Letters, digits and '-' stay, and the rest becomes '_'; the result is then filled with 'x' up
  // to 40 characters. "ab.c" gives "ab_c" and 36 x's. A longer marker is not cut, and "a.b" and
  // "a_b" give the same token. The cast matters because isalnum is undefined for negative char
  // values.
  for (char c : marker) token += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  while (token.size() < 40) token += 'x';
  return token;
}

// The table's own text of `pattern` (the drivers keep views of it).
std::string_view table_pattern(std::string_view pattern) {
  // Callers pass text such as n + ".*", a temporary that is gone after the statement. Returning
  // the entry's own text instead of the argument keeps the driver's view from dangling.
  for (const data_folder::DataFileEntry& e : data_folder::data_folder_table())
    if (e.pattern == pattern) return e.pattern;
  // A pattern that the table lacks raises no error here: the driver is still added, with this text
  // as its pattern.
  static const std::string_view missing = "(not in the table)";
  return missing;
}

// Replies 200 even when the read fails; the body is then the error's code, so a comparison with
// the expected bytes is what shows the failure.
Seen read_back_file(const fs::path& path) {
  auto bytes = read_data_file(path);
  return Seen{true, 200, bytes ? *bytes : std::string(bytes.error().code)};
}

}  // namespace

// Adds to `out` and leaves the drivers already there alone. The lambdas stored here run after this
// function has returned, so they hold what they need by value, and their patterns are literals or
// the table's own text. Where a step takes no folder as an argument, its driver calls it through
// with_env.
void append_task_drivers(std::vector<Driver>& out) {
  // The logs of the log folder.
  for (const char* name : {"client_events.log", "client_errors.log", "kline_diagnostics.log", "account_network.log",
                           "market_package_refresh.log", "tdx_universe_refresh.log", "native_proxy.log",
                           "runtime_io_inproc.log", "history_request_events.log", "history_local_access_events.log",
                           "symbol_cache_events.log", "pytdx_events.log", "request_events.log",
                           "fundamentals_diagnostics.log", "quotes_diagnostics.log", "ranking_snapshot_events.log",
                           "history_cache_warm.log"}) {
    const std::string n(name);
    // Each log gets two drivers, one for the live file and one for its first older copy; both
    // write through the live name. For "request_events.log" the second covers
    // "request_events.log.*" with the file "request_events.log.1".
    out.push_back(shared_log(table_pattern(n), n, n));
    out.push_back(shared_log(table_pattern(n + ".*"), n + ".1", n));
  }
  for (const char* name : {"macos_crash_trace.log", "macos_ui_signals.log", "macos_webview_events.log",
                           "macos_memory_samples.log", "webview2_failures.log", "windows_memory_samples.log"}) {
    const std::string n(name);
    out.push_back(small_log(table_pattern(n), n, n));
    out.push_back(small_log(table_pattern(n + ".*"), n + ".1", n));
  }

  // A log kept aside by its appender, driven through the log it came from.
  out.push_back(shared_log(table_pattern("*.corrupt-*.json"), "client_events.corrupt-1.json", "client_events.log"));

  // The launcher's log in <data>/runtime, and the folder itself.
  auto launcher = [](Service& svc, std::string_view marker) {
    // Captures nothing, so the one lambda can be copied into the three launcher drivers below. It
    // takes the folder from `svc`, and so needs no environment set.
    return run_bounded([&] {
      return task_seen(launcher_log_append_in(svc.data() / "runtime", "harness " + std::string(marker)), "");
    });
  };
  // A folder has no bytes of its own to export, so its driver reads and writes the launcher's log
  // inside it.
  out.push_back(task("runtime/", "runtime", log_export(true, "launcher.log"), launcher));
  out.push_back(task("runtime/launcher.log", "runtime/launcher.log", log_export(true, "launcher.log"), launcher));
  // The read looks at the older copy but the write lands in launcher.log, so this driver needs a
  // read_back of its own.
  out.push_back(task("runtime/launcher.log.*", "runtime/launcher.log.1", log_export(true, "launcher.log.1"), launcher,
                     log_export(true, "launcher.log")));
  out.push_back(task("runtime/updater-install.log", "runtime/updater-install.log",
                     log_export(true, "updater-install.log"),
                     [](Service& svc, std::string_view marker) {
                       // The line carries its own newline here, while the launcher's appender
                       // above is given its text without one.
                       const std::string line = "harness " + std::string(marker) + "\n";
                       return run_bounded([&] {
                         return task_seen(append_runtime_log_record(svc.data() / "runtime", "updater-install.log", line),
                                          "");
                       });
                     }));

  // Markers and stores of the data folder's top.
  out.push_back(task("endpoints.json", "endpoints.json", [](Service& svc) {
    // Read only: there is no write driver. The reply joins the two addresses with a space, so a
    // change in either one shows.
    return run_bounded([&] {
      const EndpointsFile e = load_endpoints_file(svc.data());
      return Seen{true, 200, e.data_api + " " + e.auth_api};
    });
  }));
  // Only the first pair spells out its type; the braces after it take theirs from it. Both drivers
  // call the same function and differ in the file they name: the identifier itself, or a copy set
  // aside.
  for (const auto& [pattern, relative] : {std::pair<std::string_view, std::string>{"installation_id", "installation_id"},
                                          {"installation_id.corrupt-*.json", "installation_id.corrupt-1.json"}}) {
    Driver d = task(table_pattern(pattern), relative, [](Service& svc) {
      return run_bounded([&] {
        auto id = account::installation_id(svc.data());
        return Seen{true, 200, id ? *id : std::string(id.error().code) + " " + id.error().message};
      });
    });
    // The identifier it makes is what it reads back.
    d.write = [read = d.read](Service& svc, std::string_view) { return read(svc); };
    // The write ignores the marker and stores an identifier of the function's own, so the marker
    // cannot be looked for in the file.
    d.stores_marker = false;
    out.push_back(std::move(d));
  }
  {
    // The read runs the start-up step itself, which takes no folder and finds it through the
    // variables that with_env sets.
    Driver d = task("local_history_token", "local_history_token", [](Service& svc) {
      return with_env(svc, [&] {
        auto token = startup_rotate_token();
        return Seen{true, 200, token ? *token : std::string(token.error().code)};
      });
    });
    d.write = [](Service& svc, std::string_view marker) {
      // The adapted token is what gets stored, and on success it is also the reply, so the text to
      // expect is known even though the marker may have been changed.
      const std::string token = token_of(marker);
      return run_bounded([&] { return task_seen(local_token_write(svc.data() / "local_history_token", token), token); });
    };
    // Takes the file's bytes directly, because d.read would run the start-up step instead of
    // showing what the write left.
    d.read_back = [](Service& svc) { return read_back_file(svc.data() / "local_history_token"); };
    d.stores_marker = false;
    out.push_back(std::move(d));
  }
  {
    Driver d = task("local_ports.json", "local_ports.json", [](Service& svc) {
      return with_env(svc, [&] {
        // Only the native port is put in the reply; a failure gives the error's code, still with
        // status 200.
        auto ports = startup_reserve_ports();
        return Seen{true, 200, ports ? std::to_string(ports->native.port) : std::string(ports.error().code)};
      });
    });
    d.write = [](Service& svc, std::string_view) {
      return run_bounded([&] {
        // The port numbers are fixed, so the marker is unused and stores_marker is off below. The
        // success text has the form that read_back builds: two numbers with a space between.
        return task_seen(local_ports_write(svc.data() / "local_ports.json", LocalPorts{41001, 41002}), "41001 41002");
      });
    };
    d.read_back = [](Service& svc) {
      return run_bounded([&] {
        auto bytes = read_data_file(svc.data() / "local_ports.json");
        // An unreadable file and one that does not parse both end as nullopt, and so as an empty
        // reply.
        auto ports = bytes ? parse_local_ports(*bytes) : std::nullopt;
        return Seen{true, 200,
                    ports ? std::to_string(ports->inproc) + " " + std::to_string(ports->python_fallback) : ""};
      });
    };
    d.stores_marker = false;
    out.push_back(std::move(d));
  }
  {
    Driver d = task(".iwencai_key", ".iwencai_key",
                    [](Service& svc) { return seen_of(svc.call("GET", "/api/iwencai/key-status")); });
    // Overrides the false set by task(): this entry is read and written through routes of the
    // service, not by a direct call.
    d.reply_reads = true;
    d.write = [](Service& svc, std::string_view marker) {
      return seen_of(svc.call("POST", "/api/iwencai/save-key", "{\"api_key\":\"" + std::string(marker) + "\"}"));
    };
    // The read route asks for the key's status, so the stored key is checked in the file itself.
    d.read_back = [](Service& svc) { return read_back_file(svc.data() / ".iwencai_key"); };
    out.push_back(std::move(d));
  }
  for (const auto& [pattern, relative] :
       {std::pair<std::string_view, std::string>{"first_install_outbox.json", "first_install_outbox.json"},
        {"first_install_outbox.corrupt-*.json", "first_install_outbox.corrupt-1.json"}}) {
    Driver d = task(table_pattern(pattern), relative, [](Service& svc) {
      return run_bounded([&] {
        std::string ids;
        // Each id is followed by a space, and an empty outbox gives an empty reply. The write
        // below puts the marker in event_id, so this same read finds it and no read_back is
        // needed.
        for (const auto& e : diagnostics::read_first_install_outbox(svc.data())) ids += e.event_id + " ";
        return Seen{true, 200, ids};
      });
    });
    d.write = [](Service& svc, std::string_view marker) {
      diagnostics::QueuedEvent e;
      e.queued_at = 1'700'000'000'000;
      e.event_id = std::string(marker);
      e.first_install_id = "fi_harness";
      e.stage = "installed";
      // The list passed holds just this one event.
      return run_bounded([&] { return task_seen(diagnostics::write_first_install_outbox(svc.data(), {e}), ""); });
    };
    out.push_back(std::move(d));
  }
  for (const auto& [pattern, relative] :
       {std::pair<std::string_view, std::string>{"first_install_identity.json", "first_install_identity.json"},
        {"first_install_identity.corrupt-*.json", "first_install_identity.corrupt-1.json"}}) {
    Driver d = task(table_pattern(pattern), relative, [](Service& svc) {
      return run_bounded([&] {
        auto id = diagnostics::load_or_create_install_identity(svc.data(), 1'700'000'000'000);
        return Seen{true, 200, id ? id->first_install_id : std::string(id.error().code)};
      });
    });
    // Reading and writing are the same call, so the marker is unused. The lambda holds its own
    // copy of d.read, since `d` is moved into the list right after.
    d.write = [read = d.read](Service& svc, std::string_view) { return read(svc); };
    d.stores_marker = false;
    out.push_back(std::move(d));
  }

  // The runtime folder's snapshots and markers.
  {
    Driver d = task("runtime/environment_snapshot.json", "runtime/environment_snapshot.json", package);
    d.write = [](Service& svc, std::string_view marker) {
      // environment_snapshot_write is given no folder, so the variables must point at the
      // service's folders while it runs.
      return with_env(svc, [&] {
        SnapshotInputs in;
        in.front_end = svc.data() / "no-front-end";
        // The marker travels in the launch mode, a free text field, and is looked for in the
        // package that the read fetches.
        in.launch_mode = std::string(marker);
        in.interpreter = fs::path("/bin/true");
        // Its outcome is not looked at: the reply is 200 either way, and only the later read shows
        // whether the snapshot was written.
        environment_snapshot_write(in);
        return Seen{true, 200, ""};
      });
    };
    out.push_back(std::move(d));
  }
  // No write driver: this entry is only read, through the package.
  out.push_back(task("runtime/sidecar-handshake-*.txt", "runtime/sidecar-handshake-1.txt", package));
  {
    Driver d = task("runtime/tdx_universe_refresh_state.json", "runtime/tdx_universe_refresh_state.json",
                    [](Service& svc) {
                      return run_bounded([&] {
                        auto st = tdx::read_refresh_state(svc.data());
                        // Without a readable state the reply is empty. The write below stores a
                        // fixed day, "20240103", in place of the marker, and this read gives that
                        // day back.
                        return Seen{true, 200, st ? st->catalog_day : ""};
                      });
                    });
    d.write = [](Service& svc, std::string_view) {
      return run_bounded([&] { return task_seen(tdx::write_refresh_state(svc.data(), "20240103"), "20240103"); });
    };
    d.stores_marker = false;
    out.push_back(std::move(d));
  }

  // The market caches: read by one function each, written from outside
  // services or by the sidecar (their folders are passed by the export).
  auto gz_reader = [](std::string relative) {
    // `relative` is copied into the reader, as the parameter is gone by the time a driver calls
    // it.
    return [relative](Service& svc) {
      return run_bounded([&] {
        auto doc = market::read_gz_json_file(svc.data() / relative);
        // The reply is cut to the first 200 bytes of the dumped document, so a difference further
        // on does not show.
        return Seen{true, 200, doc ? doc->dump().substr(0, 200) : std::string(doc.error().code)};
      });
    };
  };
  for (const auto& [pattern, relative] :
       {std::pair<std::string_view, std::string>{"runtime/market_data_cache/", "runtime/market_data_cache"},
        {"runtime/market_data_cache/*", "runtime/market_data_cache/sidecar-owned.bin"},
        {"runtime/market_data_cache/*.corrupt-*.json", "runtime/market_data_cache/market-universe.corrupt-1.json"},
        {"runtime/*.corrupt-*.json", "runtime/environment_snapshot.corrupt-1.json"},
        {"runtime.corrupt-*.json", "runtime.corrupt-1.json"},
        {"runtime/tushare_feature_cache/*.corrupt-*.json", "runtime/tushare_feature_cache/market-limit-full.corrupt-1.json"},
        {"runtime/market_snapshot_cache/", "runtime/market_snapshot_cache"},
        {"runtime/market_snapshot_cache/*", "runtime/market_snapshot_cache/sidecar-owned.bin"},
        {"runtime/market_snapshot_cache/*.corrupt-*.json", "runtime/market_snapshot_cache/latest_quotes.corrupt-1.json"},
        {"runtime/tushare_feature_cache/", "runtime/tushare_feature_cache"},
        {"runtime/symbol_market_profile_cache/", "runtime/symbol_market_profile_cache"},
        {"runtime/sector_taxonomy_cache/", "runtime/sector_taxonomy_cache"},
        {"runtime/tdx_block_cache/", "runtime/tdx_block_cache"},
        {"runtime/tdx_block_cache/*", "runtime/tdx_block_cache/gn.json"},
        {"runtime/stock_logo_cache/", "runtime/stock_logo_cache"},
        {"runtime/stock_logo_cache/*", "runtime/stock_logo_cache/sh600000.png"},
        {"runtime/exchange_logo_cache/", "runtime/exchange_logo_cache"},
        {"runtime/exchange_logo_cache/*", "runtime/exchange_logo_cache/sse.png"},
        {"runtime/f10_cache/", "runtime/f10_cache"},
        {"runtime/f10_cache/*", "runtime/f10_cache/sh600000.json"},
        {"runtime/block_rotation/", "runtime/block_rotation"},
        {"runtime/data_server_cache/", "runtime/data_server_cache"},
        {"runtime/data_server_cache/ashare-*-bundle.arrow", "runtime/data_server_cache/ashare-600000-bundle.arrow"},
        {"runtime/data_server_cache/*/", "runtime/data_server_cache/v1"},
        {"runtime/data_server_cache/*/ashare-*-bundle.arrow", "runtime/data_server_cache/v1/ashare-600000-bundle.arrow"},
        {"market-data-cache/", "market-data-cache"},
        {"market-data-cache/futures-authority-v2/", "market-data-cache/futures-authority-v2"},
        {"market-data-cache/futures-authority-v2/current.json", "market-data-cache/futures-authority-v2/current.json"},
        {"market-data-cache/futures-authority-v2/previous.json", "market-data-cache/futures-authority-v2/previous.json"},
        {"market-data-cache/futures-authority-v2/objects/", "market-data-cache/futures-authority-v2/objects"},
        {"market-data-cache/futures-authority-v2/objects/*",
         "market-data-cache/futures-authority-v2/objects/" + std::string(64, 'a')}}) {
    out.push_back(passed_by(table_pattern(pattern), relative));
  }
  // These files are opened and parsed, not just observed. The wildcard for tushare_feature_cache
  // belongs here because its sample is a .json.gz file; the corrupt copies of that folder are in
  // the list above.
  for (const auto& [pattern, relative] :
       {std::pair<std::string_view, std::string>{"runtime/market_data_cache/market-universe-metadata.json.gz",
                                                 "runtime/market_data_cache/market-universe-metadata.json.gz"},
        {"runtime/market_data_cache/market-fundamentals.json.gz", "runtime/market_data_cache/market-fundamentals.json.gz"},
        {"runtime/market_data_cache/sector-metadata.json.gz", "runtime/market_data_cache/sector-metadata.json.gz"},
        {"runtime/market_data_cache/market-universe.json.gz", "runtime/market_data_cache/market-universe.json.gz"},
        {"runtime/market_data_cache/market-universe-tdx.json.gz", "runtime/market_data_cache/market-universe-tdx.json.gz"},
        {"runtime/market_snapshot_cache/latest_quotes.json.gz", "runtime/market_snapshot_cache/latest_quotes.json.gz"},
        {"runtime/tushare_feature_cache/market-index-metadata.json.gz",
         "runtime/tushare_feature_cache/market-index-metadata.json.gz"},
        {"runtime/tushare_feature_cache/*", "runtime/tushare_feature_cache/market-limit-full.json.gz"},
        {"runtime/symbol_market_profile_cache/symbol-market-profile.json.gz",
         "runtime/symbol_market_profile_cache/symbol-market-profile.json.gz"},
        {"runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.gz",
         "runtime/sector_taxonomy_cache/sector-taxonomy-ths.json.gz"}}) {
    // `relative` is given twice on purpose: as the entry's path and as the file that the reader
    // opens. The two must name the same file.
    out.push_back(task(table_pattern(pattern), relative, gz_reader(relative)));
  }
  out.push_back(task("runtime/block_rotation/*.json", "runtime/block_rotation/tdx-gn.json", [](Service& svc) {
    return run_bounded([&] {
      // This path repeats the driver's relative path and must change with it. The reply is the
      // number of rows, or the error's code.
      auto rows = sectors::read_rotation_file(svc.data() / "runtime/block_rotation/tdx-gn.json");
      return Seen{true, 200, rows ? std::to_string(rows->size()) : std::string(rows.error().code)};
    });
  }));

  // The close recovery of workspace windows.
  for (const auto& [pattern, relative] :
       {std::pair<std::string_view, std::string>{"user_workspace/close-recovery/", "user_workspace/close-recovery"},
        {"user_workspace/close-recovery/*", "user_workspace/close-recovery/w_harness.json"}}) {
    Driver d = task(table_pattern(pattern), relative, package);
    // The record's file name is known only once the write has returned it, so write and read_back
    // share this pointer. Each turn of the loop makes its own, and the two drivers do not see each
    // other's path. Until a write has succeeded the path is empty, so read_back has to come after
    // write.
    auto written = std::make_shared<fs::path>();
    d.write = [written](Service& svc, std::string_view marker) {
      return with_env(svc, [&] {
        // The marker sits inside the window's state, at state.storage.m, and again goes in
        // unescaped.
        auto record = recovery_record_build("harness", "main", "{\"state\":{\"storage\":{\"m\":\"" +
                                                                   std::string(marker) + "\"}}}");
        // A record that cannot be built ends the write here, before any file is made.
        if (!record) return Seen{true, 500, std::string(record.error().code)};
        auto path = recovery_record_write(close_recovery_dir(), "harness", *record);
        // Kept only on success; after a failed write read_back still looks at the path of the last
        // good one.
        if (path) *written = *path;
        return Seen{true, path ? 200 : 500, path ? "" : std::string(path.error().code)};
      });
    };
    d.read_back = [written](Service&) { return read_back_file(*written); };
    out.push_back(std::move(d));
  }

  // The web view's folders: made the user's alone before the first web view.
  auto web = [&out](data_folder::Root root, std::string_view pattern, std::string relative) {
    // The step works on the whole root folder, not just on `relative`, which names one sample
    // inside it. There is no write driver: the read is the step that sets the permissions.
    Driver d = task(pattern, std::move(relative), [root](Service& svc) {
      const fs::path dir = root == data_folder::Root::web_data ? svc.web_data() : svc.web_cache();
      return run_bounded([&] { return task_seen(make_tree_private(dir), ""); });
    });
    d.root = root;
    out.push_back(std::move(d));
  };
  // "*" is used for both roots, so these drivers are told apart by root and pattern together. That
  // is also why the patterns are literals: table_pattern searches by text alone and would stop at
  // the first "*".
  web(data_folder::Root::web_data, "*", "WebsiteData");
  web(data_folder::Root::web_cache, "WebKitCache/", "WebKitCache");
  web(data_folder::Root::web_cache, "*", "CacheStorage");
}

}  // namespace orv::test::harness
