// Admission control in front of the sidecar.
//
// The sidecar serves only a few requests at a time. Before a request is
// forwarded it is admitted by class: it takes permits from two fair semaphores
// (background: 3 permits, forward: 4) within its class's waiting limit, or it
// is shed. Low-priority classes can hold at most three forward permits, so one
// always stays within reach of requests the page is waiting for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/async_runtime.hpp"
#include "platform/async_semaphore.hpp"

namespace orv {

struct AppState;

// Admission class: 0 unspecified_visible (never waits), 1 main_visible,
// 2 background fetch, 3 market data forward, 4 batch market data forward.
using FallbackQosClass = uint8_t;

// Waiting limits per class; tests shorten the long ones.
struct QosLimits {
  std::chrono::nanoseconds main_visible = std::chrono::seconds(20);
  std::chrono::nanoseconds background = std::chrono::nanoseconds(120'000'000);
  std::chrono::nanoseconds market = std::chrono::seconds(4);
};

struct QosAdmission {
  std::optional<SemaphorePermit> background;
  std::optional<SemaphorePermit> forward;
  uint64_t waited_ms = 0;
};

struct QosShed {
  uint64_t waited_ms = 0;
};

using QosDecision = std::variant<QosAdmission, QosShed>;

// "main_visible" for class 1, "background" for 2 to 4, "" for class 0.
std::string_view qos_class_label(FallbackQosClass c);

// Admits `c` against the two semaphores (background first for classes 2 to 4,
// then forward with what remains of the limit, at least 1 ms). A closed
// semaphore, or `abandon` firing while it waits, counts as a wait that ran
// out. Never fails otherwise.
Task<QosDecision> fallback_qos_wait(AsyncSemaphore& background, AsyncSemaphore& forward, FallbackQosClass c,
                                    const QosLimits& limits = {},
                                    std::shared_ptr<http::AbandonSignal> abandon = {});

// fallback_qos_wait over the application state's sidecar admission pair.
Task<QosDecision> fallback_qos_admit(AppState& state, FallbackQosClass c);

}  // namespace orv
