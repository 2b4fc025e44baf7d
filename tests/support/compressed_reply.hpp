// Replies that are small on the wire and large once decoded, for the size
// limits of outbound requests.
#pragma once

#include <cstddef>
#include <string>

#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "support/fake_http_server.hpp"

namespace orv::test {

// `text` padded with blanks to `decoded_bytes` (still the same JSON value when
// `text` is one), sent gzip-compressed: a few KB on the wire.
inline FakeReply padded_gzip_reply(std::string text, std::size_t decoded_bytes, int status = 200) {
  text.resize(decoded_bytes, ' ');
  return FakeReply{status, "", {{"Content-Encoding", "gzip"}}, *diagnostics::gzip_compress(text)};
}

}  // namespace orv::test
