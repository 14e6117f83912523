#pragma once
// An io_context for one test of the runtime primitives: coroutines started with
// spawn() run on strands of their own, the context runs on a few threads until
// no work is left, and what a coroutine ended with is kept for the test.
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace framlet::test {

class Harness {
 public:
  boost::asio::io_context ioc;

  // Starts `body`, a function object giving an awaitable<void>, on a new strand.
  template <class F>
  void spawn(F body) {
    spawn_on(boost::asio::make_strand(ioc), std::move(body));
  }
  template <class Executor, class F>
  void spawn_on(const Executor& ex, F body) {
    boost::asio::co_spawn(ex, std::move(body), [this](std::exception_ptr e) {
      if (!e) return;
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      std::lock_guard lock(mutex_);
      errors_.push_back(what);
    });
  }

  // Runs the context on `threads` threads until it has no work left; false
  // when `limit` passed first (the context is stopped then).
  bool run(int threads = 4, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run_for(limit); });
    for (auto& t : pool) t.join();
    const bool done = ioc.stopped();
    ioc.stop();
    return done;
  }

  // What the spawned coroutines ended with, besides returning.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

}  // namespace framlet::test
