// Runs one coroutine to its end on a fresh I/O context, for tests of
// asynchronous functions that need no runtime around them.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orv::test {

// `make` returns the awaitable to run; returns its value once the context has
// no work left.
template <class F>
auto run_task(F make) {
  boost::asio::io_context ctx;
  std::optional<typename decltype(make())::value_type> out;
  boost::asio::co_spawn(ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); },
                        boost::asio::detached);
  ctx.run();
  return std::move(*out);
}

}  // namespace orv::test
