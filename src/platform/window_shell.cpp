#include "platform/window_shell.hpp"

#include <algorithm>
#include <tuple>

#include <mutex>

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
