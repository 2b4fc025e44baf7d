/*
 * Admits a request to the sidecar or sheds it, by taking semaphore permits within one waiting
 * limit for its class. fallback_qos_admit runs fallback_qos_wait on the state's semaphores with
 * the default limits. The permits live in the returned QosAdmission, so the caller must keep that
 * value for as long as it needs them.
 */
#include "backend/core/qos.hpp"

#include "backend/core/state.hpp"

namespace orv {
namespace {

uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string_view qos_class_label(FallbackQosClass c) {
  if (c == 0) return "";
  return c == 1 ? "main_visible" : "background";
}

Task<QosDecision> fallback_qos_wait(AsyncSemaphore& background, AsyncSemaphore& forward, FallbackQosClass c,
                                    const QosLimits& limits, std::shared_ptr<http::AbandonSignal> abandon) {
  if (c == 0) co_return QosAdmission{};
  const auto limit = c == 1 ? limits.main_visible : c == 2 ? limits.background : limits.market;
  const auto start = std::chrono::steady_clock::now();
  QosAdmission admission;
  // Background comes first, so these classes queue for it without holding a forward permit.
  if (c >= 2) {
    admission.background = co_await background.acquire(limit, abandon);
    if (!admission.background) co_return QosShed{whole_ms_since(start)};
  }
  auto remaining = limit;
  if (c >= 2) {
    // With a 120 ms limit and 50 ms spent on the background permit, 70 ms remain; a used-up limit
    // still leaves 1 ms.
    remaining = limit - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
  }
  admission.forward = co_await forward.acquire(remaining, abandon);
  if (!admission.forward) {
    admission.background.reset();  // gives the background permit back
    co_return QosShed{whole_ms_since(start)};
  }
  admission.waited_ms = whole_ms_since(start);
  co_return admission;
}

Task<QosDecision> fallback_qos_admit(AppState& state, FallbackQosClass c) {
  co_return co_await fallback_qos_wait(*state.qos_background_semaphore, *state.qos_forward_semaphore, c);
}

}  // namespace orv
