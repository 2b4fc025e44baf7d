#include "platform/window_shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace orv::shell {

struct CommandReply::Slot {
  std::mutex mu;
  Sink sink;
  bool done = false;
  ~Slot() {
    if (!done && sink) sink(false, "command dropped");
  }
  void answer(bool ok, std::string payload) {
    Sink s;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      s = std::move(sink);
    }
    if (s) s(ok, std::move(payload));
  }
};

CommandReply::CommandReply(Sink sink) : slot_(std::make_shared<Slot>()) {
  slot_->sink = std::move(sink);
}

void CommandReply::resolve(std::string json) const {
  if (slot_) slot_->answer(true, std::move(json));
}

void CommandReply::reject(std::string message) const {
  if (slot_) slot_->answer(false, std::move(message));
}

bool CommandReply::answered() const {
  if (!slot_) return true;
  std::lock_guard lock(slot_->mu);
  return slot_->done;
}

// The outbound workers: started as jobs need them, up to kOutboundWorkers,
// and kept until the shell stops them. Each holds the lane, so a worker whose
// job outlives the shell's wait still has its flag and queue.
struct OutboundLane {
  std::mutex mu;
  std::condition_variable wake;   // a job is queued, or the lane stops
  std::condition_variable ended;  // the last running job has ended
  std::deque<OutboundJob> queue;
  std::vector<std::thread> threads;
  unsigned idle = 0;     // workers waiting for a job
  unsigned running = 0;  // jobs being run
  bool stopping = false;
  std::atomic<bool> stop{false};
};

namespace {

void outbound_worker(const std::shared_ptr<OutboundLane>& lane) {
  std::unique_lock lock(lane->mu);
  for (;;) {
    ++lane->idle;
    lane->wake.wait(lock, [&] { return !lane->queue.empty() || lane->stopping; });
    --lane->idle;
    if (lane->queue.empty()) return;  // stopping
    OutboundJob job = std::move(lane->queue.front());
    lane->queue.pop_front();
    ++lane->running;
    lock.unlock();
    job(lane->stop);
    job = nullptr;  // what it holds goes before the job counts as ended
    lock.lock();
    if (--lane->running == 0) lane->ended.notify_all();
  }
}

}  // namespace

WindowShell::WindowShell() : outbound_(std::make_shared<OutboundLane>()) {}

WindowShell::~WindowShell() { stop_outbound_jobs(std::chrono::milliseconds(0)); }

void WindowShell::spawn_outbound(OutboundJob job) {
  OutboundJob dropped;  // destroyed outside the lock (its reply may answer)
  std::lock_guard lock(outbound_->mu);
  OutboundLane& lane = *outbound_;
  if (lane.stopping) {
    dropped = std::move(job);
    return;
  }
  lane.queue.push_back(std::move(job));
  if (lane.queue.size() > lane.idle && lane.threads.size() < kOutboundWorkers) {
    try {
      lane.threads.emplace_back([worker = outbound_] { outbound_worker(worker); });
    } catch (const std::system_error&) {
      // No thread to be had: a worker already there takes the job in turn;
      // with none, the job cannot run and is dropped.
      if (lane.threads.empty()) {
        dropped = std::move(lane.queue.back());
        lane.queue.pop_back();
      }
    }
  }
  lane.wake.notify_one();
}

void WindowShell::cancel_outbound_jobs() {
  std::deque<OutboundJob> dropped;
  std::lock_guard lock(outbound_->mu);
  outbound_->stopping = true;
  outbound_->stop.store(true);
  dropped.swap(outbound_->queue);
  outbound_->wake.notify_all();
}

void WindowShell::stop_outbound_jobs(std::chrono::milliseconds bound) {
  cancel_outbound_jobs();
  std::vector<std::thread> threads;
  bool ended = false;
  {
    std::unique_lock lock(outbound_->mu);
    ended = outbound_->ended.wait_for(lock, bound, [&] { return outbound_->running == 0; });
    threads.swap(outbound_->threads);
  }
  // Every worker ends once no job runs; one still in a job goes on alone.
  for (std::thread& t : threads) {
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
}

std::shared_ptr<MainThreadPort> WindowShell::main_thread_port() {
  if (!port_) port_ = std::make_shared<MainThreadPort>(this);
  return port_;
}

void WindowShell::close_main_thread_port() {
  if (port_) port_->close();
}

bool MainThreadPort::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (!shell_) return false;
  shell_->post_main(std::move(job));
  return true;
}

void MainThreadPort::close() {
  std::lock_guard lock(mu_);
  shell_ = nullptr;
}

ScreenRect fit_window_to_work_area(int width, int height, std::optional<std::pair<int, int>> position,
                                   const ScreenRect& work_area, int frame_width, int frame_height) {
  ScreenRect out{0, 0, std::max(width, 1), std::max(height, 1)};
  if (position) std::tie(out.x, out.y) = *position;
  if (work_area.width <= 0 || work_area.height <= 0) return out;
  out.width = std::max(1, std::min(out.width, work_area.width - frame_width));
  out.height = std::max(1, std::min(out.height, work_area.height - frame_height));
  if (!position) {
    out.x = work_area.x + std::max(0, work_area.width - out.width - frame_width) / 2;
    out.y = work_area.y + std::max(0, work_area.height - out.height - frame_height) / 2;
  }
  return out;
}

}  // namespace orv::shell
