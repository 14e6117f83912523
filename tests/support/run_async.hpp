#pragma once
// Runs one coroutine to its end on a multi-threaded io_context, the way the
// service runs its tasks: on a strand of its own, with four worker threads.
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace framlet::test {

// `fn` is a coroutine function without arguments; gives what it returns once the
// io_context has no work left (work it left running in the background included).
template <class F>
auto run_async(F fn) {
  using T = typename decltype(fn())::value_type;
  boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr failure;
  auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await fn()); };
  boost::asio::co_spawn(boost::asio::make_strand(ioc), body, [&](std::exception_ptr e) { failure = e; });
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ioc.run(); });
    ioc.run();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace framlet::test
