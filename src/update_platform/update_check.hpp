// The update check behind the shell command `check_orvanta_update`: reads the
// update settings, fetches the manifest, picks this build's entry and tells
// the page whether it is newer than the running version. It downloads and
// changes nothing; every step leaves a line in the launcher log.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "platform/error.hpp"
#include "update_platform/update_manifest.hpp"

namespace orv::update {

struct UpdateCheckPorts {
  std::string current_version;  // empty: this build's version
  UpdateLog log;                // empty: the launcher log
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  const std::atomic<bool>* cancel = nullptr;  // set: the fetch in flight ends (the shell is ending)
};

// Returns the reply object as JSON text (members sorted by name):
// not configured {configured:false, message:"更新通道未配置", ...}; no newer
// release {update_available:false, notes:"", pub_date:null, ...}; a newer one
// {update_available:true, latest_version, notes, notes_version, package_url,
// pub_date, sha256, size_bytes, ...}. The signature never appears. Fails with
// the manifest fetch's text. Blocks the calling thread (a shell outbound worker).
Result<std::string> check_update_body(const UpdateCheckPorts& ports = {});

}  // namespace orv::update
