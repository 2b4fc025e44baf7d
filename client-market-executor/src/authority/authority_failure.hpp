// The failure value of the futures authority checks, shared by their modules.
#pragma once

#include <expected>
#include <string>

#include "signed_document.hpp"

namespace cme {

inline std::unexpected<AuthorityError> authority_failure(AuthorityErrorKind kind, std::string text = {}) {
  return std::unexpected(AuthorityError{kind, std::move(text)});
}

}  // namespace cme
