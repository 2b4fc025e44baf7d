// Operating-system failures as Error values.
//
// The code names the failure by meaning (`not_found`, `permission_denied`,
// `address_in_use`, ...), never by a platform's number; the message is the
// system's own text followed by "(os error N)".
#pragma once

#include "platform/error.hpp"

namespace orv {

// Takes an errno value; returns the Error that describes it.
Error os_error(int errno_value);

// The same for the calling thread's current errno.
Error last_os_error();

// The kind of an I/O failure as a short lower-case text for logs ("entity not
// found", "permission denied", "file too large"): the code's words, spaced.
std::string io_error_kind_text(const Error& error);

}  // namespace orv
