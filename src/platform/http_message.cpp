/*
 * Builds requests and responses as values and reads them: header lookup without regard to case,
 * the parts of a request target, and how Transfer-Encoding frames a body. Lookups hand out
 * pointers and views into the strings they search, so those strings must stay unchanged while a
 * result is in use. The abandon signal is the one part with locking: it changes its state under a
 * mutex and runs the subscribed functions after releasing it.
 */
#include "platform/http_message.hpp"

#include <algorithm>

namespace orv::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives the whole text as one chunk: the exchange leaves bytes_ empty, so the next call returns
// the empty string that marks the end. length_ is kept apart because the size would read 0 by
// then, and it has to be declared after bytes_, from which it is initialised.
class StringBody final : public BodyStream {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)), length_(bytes_.size()) {}
  Task<Result<std::string>> next_chunk() override { co_return std::exchange(bytes_, {}); }
  std::optional<std::uint64_t> announced_length() const override { return length_; }

 private:
  std::string bytes_;
  std::uint64_t length_;
};

// Offset of the path within an absolute-form target ("http://host/x" -> "/x").
std::size_t path_start(std::string_view target) {
  if (!target.empty() && target.front() == '/') return 0;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return 0;
  auto slash = target.find_first_of("/?", scheme + 3);
  return slash == std::string_view::npos ? target.size() : slash;
}

}  // namespace

void AbandonSignal::fire() {
  std::map<std::uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    // Taking the map out under the lock lets the functions run without it; one that calls back
    // into this signal would otherwise block on the mutex its own thread holds.
    to_run.swap(subscribers_);
  }
  for (auto& [id, fn] : to_run) fn();
}

bool AbandonSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::uint64_t AbandonSignal::subscribe(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // The test of fired_ and the insertion share one lock, so a concurrent fire() either finds the
    // function in the map or has already set fired_, and then it runs below. The 0 returned there
    // is no real id, as ids start at 1, so forget(0) erases nothing.
    if (!fired_) {
      const std::uint64_t id = next_id_++;
      subscribers_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void AbandonSignal::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(id);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& h : list_) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

void Headers::add(std::string name, std::string value) {
  list_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  erase(name);
  list_.push_back(Header{std::string(name), std::move(value)});
}

std::size_t Headers::erase(std::string_view name) {
  return std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

std::shared_ptr<BodyStream> buffered_body(std::string bytes) {
  return std::make_shared<StringBody>(std::move(bytes));
}

std::string_view Request::path_and_query() const {
  std::string_view t = target;
  t.remove_prefix(path_start(t));
  if (t.empty() || t.front() != '/') return "/";
  return t;
}

std::string_view Request::path() const {
  std::string_view t = target;
  t.remove_prefix(path_start(t));
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t;
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

TransferCoding request_transfer_coding(const Headers& headers) {
  const std::vector<std::string_view> values = headers.all("transfer-encoding");
  if (values.empty()) return TransferCoding::kNone;
  std::size_t codings = 0;
  bool chunked = false;
  for (std::string_view value : values) {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      std::string_view element = value.substr(start, comma - start);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
      if (!element.empty()) {
        ++codings;
        chunked = iequals(element, "chunked");
      }
      start = comma + 1;
    }
  }
  // With one coding counted, chunked speaks of that very element. "chunked," counts 1 and passes;
  // "gzip, chunked" counts 2 and is unsupported, as is a header with an empty value, which counts
  // 0.
  return codings == 1 && chunked ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace orv::http
