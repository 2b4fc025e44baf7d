// Reading a request body into buffers of the reader's own: the server's
// bodies are read straight from the connection into them, any other body by
// cutting its next_chunk pieces to size.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::http {

// A body that can be read straight into the reader's buffer.
class DirectBodyStream : public BodyStream {
 public:
  // Reads the next bytes of the body into `dst` (at most its size); 0 once
  // the body has ended or `dst` is empty. Fails as next_chunk does.
  virtual Task<Result<std::size_t>> read_into(std::span<char> dst) = 0;
};

// Reads one body into buffers the caller gives. A body is read through one
// reader only, and not by next_chunk beside it (the reader keeps the rest of
// a piece that did not fit).
class BodyReader {
 public:
  explicit BodyReader(BodyStream& body);
  // As DirectBodyStream::read_into, for any body.
  Task<Result<std::size_t>> read_into(std::span<char> dst);

 private:
  BodyStream* body_;
  DirectBodyStream* direct_;
  std::string pending_;
  std::size_t pending_at_ = 0;
};

}  // namespace orv::http
