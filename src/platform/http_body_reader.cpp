#include "platform/http_body_reader.hpp"

#include <algorithm>
#include <utility>

namespace orv::http {

BodyReader::BodyReader(BodyStream& body) : body_(&body), direct_(dynamic_cast<DirectBodyStream*>(&body)) {}

Task<Result<std::size_t>> BodyReader::read_into(std::span<char> dst) {
  if (direct_) co_return co_await direct_->read_into(dst);
  if (dst.empty()) co_return std::size_t{0};
  if (pending_at_ == pending_.size()) {
    auto piece = co_await body_->next_chunk();
    if (!piece) co_return std::unexpected(piece.error());
    pending_ = std::move(*piece);
    pending_at_ = 0;
  }
  const std::size_t n = std::min(dst.size(), pending_.size() - pending_at_);
  std::copy_n(pending_.data() + pending_at_, n, dst.data());
  pending_at_ += n;
  co_return n;
}

}  // namespace orv::http
