/*
 * Turns errno values into Error values, and the codes of such errors into words for logs. os_error
 * picks the code from a fixed table and builds the message from the system's text and the number,
 * while last_os_error hands it the current errno. io_error_kind_text reads the code alone, so
 * system text does not reach its result.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace orv {
namespace {

const char* code_for(int e) {
  switch (e) {
    case ENOENT: return "not_found";
    case EACCES:
    case EPERM: return "permission_denied";
    case EEXIST: return "already_exists";
    case EINVAL: return "invalid_input";
    case ENOTDIR: return "not_a_directory";
    case EISDIR: return "is_a_directory";
    // Opening a symbolic link with O_NOFOLLOW fails with ELOOP, as does a chain of too many links.
    case ELOOP: return "symlink_refused";
    case ENOSPC:
    case EDQUOT: return "storage_full";
    case EROFS: return "read_only_filesystem";
    case EXDEV: return "cross_device";
    case EINTR: return "interrupted";
    case EAGAIN: return "would_block";
    case ETIMEDOUT: return "timed_out";
    case EADDRINUSE: return "address_in_use";
    case EADDRNOTAVAIL: return "address_not_available";
    case ECONNREFUSED: return "connection_refused";
    case ECONNRESET: return "connection_reset";
    case EPIPE: return "broken_pipe";
    case EMFILE:
    case ENFILE: return "too_many_open_files";
    case ENOMEM: return "out_of_memory";
    default: return "io_error";
  }
}

}  // namespace

Error os_error(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return Error{code_for(errno_value),
               std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

// Call it right after the failing call, since a later library call may change errno.
Error last_os_error() { return os_error(errno); }

std::string io_error_kind_text(const Error& error) {
  if (error.code == "not_found") return "entity not found";
  std::string text = error.code.empty() ? std::string("io error") : error.code;
  // For example, "permission_denied" becomes "permission denied".
  for (char& c : text)
    if (c == '_') c = ' ';
  return text;
}

}  // namespace orv
