// Handlers of the futures engine routes under /api/market/futures/.
//
//   realtime-derive    the realtime derivation or calendar projection, inline
//   handoff-merge      handoff days joined with the history and the live day
//   handoff-validate   the composite generation of the handoff days
//   authority-refresh  a fresh bootstrap of the signed futures authority
//
// Each handoff request reloads and re-verifies the authority from disk
// (load_cached_futures_authority); that load, the body's decoding and the
// engine call run on the runtime's blocking pool, so a 64 MiB body or a full
// signature check never holds up the other routes on the async worker.
// Failure bodies are {"code":…,"s":"error"}; body refusals are the JSON body
// reader's plain texts (415, 413, 400, 422).
#pragma once

#include <functional>
#include <string>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::futures {

// The authority bootstrap as the refresh route sees it: the success object as
// JSON text, or the failure whose `code` is the bootstrap's error code.
using FuturesAuthorityRefresh = std::function<Task<Result<std::string>>(AppState&)>;

// The market transport's bootstrap of the futures authority.
FuturesAuthorityRefresh futures_authority_bootstrap_refresh();

// 200 with the engine's value; 422 with the engine's code; body refusals.
Task<http::Response> futures_realtime_derive_handler(http::Request& request);

// 200 with the composite series; 422 with "futures_authority_cache:<debug>"
// when the authority does not load, or with the engine's code.
Task<http::Response> futures_handoff_merge_handler(AppStateHandle state, http::Request& request);

// 200 {"composite_generation":{…},"s":"ok"}; 503 with
// "futures_authority_cache:<debug>"; 422 with "futures_handoff:<check error>".
Task<http::Response> futures_handoff_validate_handler(AppStateHandle state, http::Request& request);

// 200 with the bootstrap's object unchanged, or 503 with its code. Reads no
// body and no query.
Task<http::Response> futures_authority_refresh_handler(AppStateHandle state, const FuturesAuthorityRefresh& refresh);

}  // namespace orv::futures
