#include "platform/task_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace orv {
namespace {

class SystemTaskClock final : public TaskClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  uint64_t wall_secs() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
  }
  asio::awaitable<void> sleep_until(time_point t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

}  // namespace

asio::awaitable<void> TaskClock::sleep_for(duration d) { co_await sleep_until(now() + d); }

TaskClock& system_task_clock() {
  // Never destroyed: background tasks may still sleep on it while the process
  // runs its exit-time destructors.
  static SystemTaskClock* const clock = new SystemTaskClock;
  return *clock;
}

struct ManualTaskClock::Sleeper {
  time_point due;
  asio::steady_timer* timer = nullptr;
  asio::any_io_executor executor;
};

ManualTaskClock::ManualTaskClock(uint64_t wall_secs)
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)), wall_(wall_secs), wall_base_(now_) {}

TaskClock::time_point ManualTaskClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

uint64_t ManualTaskClock::wall_secs() const {
  std::lock_guard lock(mutex_);
  return wall_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ - wall_base_).count());
}

void ManualTaskClock::set_wall_secs(uint64_t secs) {
  std::lock_guard lock(mutex_);
  wall_ = secs;
  wall_base_ = now_;
}

size_t ManualTaskClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

asio::awaitable<void> ManualTaskClock::sleep_until(time_point t) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  auto sleeper = std::make_shared<Sleeper>(Sleeper{t, &timer, executor});
  {
    std::lock_guard lock(mutex_);
    if (now_ >= t) co_return;
    sleepers_.push_back(sleeper);
  }
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(mutex_);
  std::erase(sleepers_, sleeper);  // still listed when the wait ended another way
}

void ManualTaskClock::advance(duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if ((*it)->due <= now_) {
        due.push_back(*it);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Timers are touched only on their own executors (a timer is not
  // thread-safe). An expiry in the past ends a pending wait and also one that
  // starts after this handler ran.
  for (auto& s : due)
    asio::post(s->executor, [s] { s->timer->expires_at(asio::steady_timer::time_point::min()); });
}

IntervalTicker::IntervalTicker(TaskClock& clock, TaskClock::duration period)
    : clock_(clock), period_(period), next_(clock.now()) {}

asio::awaitable<void> IntervalTicker::tick() {
  auto due = next_;
  next_ += period_;
  co_await clock_.sleep_until(due);
}

}  // namespace orv
