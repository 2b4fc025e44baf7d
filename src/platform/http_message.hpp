// Requests and responses of the HTTP/1 server framework as plain values:
// header lists with case-insensitive lookup, a streamed request body, and a
// response with a whole body or a file's bytes. Nothing here depends on the wire library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv::http {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

struct Header {
  std::string name;
  std::string value;
};

// An ordered header list; repeated names keep their order.
class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Appends a value (keeps earlier ones).
  void add(std::string name, std::string value);
  // Replaces every value of `name` by one.
  void set(std::string_view name, std::string value);
  // Removes every value of `name`; returns how many were removed.
  std::size_t erase(std::string_view name);

  std::size_t size() const { return list_.size(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<Header> list_;
};

// The body of a request as it arrives from the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body; an empty string once the body has ended.
  // Fails with "body_read_failed" when the connection breaks.
  virtual Task<Result<std::string>> next_chunk() = 0;
  // The length the client announced, when it sent Content-Length.
  virtual std::optional<std::uint64_t> announced_length() const = 0;
};

// Tells running work that nobody waits for its result any more (the page's
// connection went away). Thread-safe; fires at most once.
class AbandonSignal {
 public:
  // Runs every subscribed function once, on the calling thread.
  void fire();
  bool fired() const;
  // Runs `fn` when the signal fires (at once, here, when it already has).
  // Returns the handle for forget().
  std::uint64_t subscribe(std::function<void()> fn);
  // Drops a subscription; its function is not called afterwards.
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> subscribers_;
};

// How the Transfer-Encoding headers of a request frame its body, read as one
// list (every such header, in order; blanks around elements and empty
// elements skipped, names in any case).
enum class TransferCoding {
  kNone,         // no Transfer-Encoding header
  kChunked,      // exactly one coding, chunked: the only one the server reads
  kUnsupported,  // anything else: the last coding is not chunked, or another coding is named
};
TransferCoding request_transfer_coding(const Headers& headers);

// A body that is already in memory (tests, in-process calls).
std::shared_ptr<BodyStream> buffered_body(std::string bytes);

// The router-wide default limit for bodies read through the extractors.
inline constexpr std::size_t kDefaultBodyLimit = 8u * 1024 * 1024;

struct Request {
  std::string method;  // upper-case token as sent ("GET", an extension method)
  std::string target;  // request-target exactly as received
  unsigned version = 11;
  Headers headers;
  // Named route parameters (`:name`), percent-decoded, set by the router.
  std::vector<std::pair<std::string, std::string>> params;
  // The largest body the extractors will read; the router sets it per route.
  std::size_t body_limit = kDefaultBodyLimit;
  std::shared_ptr<BodyStream> body = buffered_body({});
  // When the server finished reading the request head (epoch: built in
  // process); deadlines of the request's work count from here.
  std::chrono::steady_clock::time_point received_at{};
  // Fires when the client's connection closes before the reply; null for
  // requests built in process.
  std::shared_ptr<AbandonSignal> abandoned;

  // The path of the target (no query; "" when there is none), not decoded.
  std::string_view path() const;
  // The raw query (text after the first '?'), "" when there is none.
  std::string_view query() const;
  // The path and query as received ("/" when the target has no path).
  std::string_view path_and_query() const;
  // The value of route parameter `name`, or nullptr.
  const std::string* param(std::string_view name) const;
};

// A reply body that is the first `length` bytes of an open file, sent from the
// file by the server (without a copy through the process where the system
// allows it). Owns the descriptor.
class FileBody {
 public:
  FileBody(UniqueFd fd, std::uint64_t length) : fd_(std::move(fd)), length_(length) {}
  int fd() const { return fd_.get(); }
  std::uint64_t length() const { return length_; }

 private:
  UniqueFd fd_;
  std::uint64_t length_;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file's bytes and `body` is not sent.
  std::shared_ptr<const FileBody> file;
  // Whatever the handler leaves to be freed: held until the reply is written,
  // so that the client does not wait for it.
  std::shared_ptr<const void> keep_until_sent;
};

// `status` with content-type "text/plain; charset=utf-8" and `body`.
Response text_response(unsigned status, std::string body);
// `status` with no headers and an empty body.
Response empty_response(unsigned status);

}  // namespace orv::http
