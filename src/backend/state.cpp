#include "backend/state.hpp"

#include <utility>

namespace orv {

AppStateHandle make_app_state(AppStateInputs inputs) {
  auto state = std::make_shared<AppState>();
  state->runtime = std::move(inputs.runtime);
  state->endpoints = std::move(inputs.endpoints);
  state->started_at = inputs.started_at;
  state->backend_client = std::move(inputs.backend_client);
  state->transport_client = std::move(inputs.transport_client);
  state->futures_authority_cache = std::move(inputs.futures_authority_cache);
  return state;
}

}  // namespace orv
