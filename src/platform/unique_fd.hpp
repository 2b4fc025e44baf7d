#pragma once

#include <utility>

namespace orv {

// Owns one open file descriptor (or none, -1) and closes it when destroyed or
// replaced. Move-only; a moved-from owner holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, or -1; ownership stays here.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives up ownership: returns the descriptor (or -1) and leaves this empty.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes the held descriptor now and reports how: 0, or close's errno (a
  // written file's last data may fail here). Holds none afterwards.
  int close_reporting() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace orv
