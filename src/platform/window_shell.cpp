#include "platform/window_shell.hpp"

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

}  // namespace orv::shell
