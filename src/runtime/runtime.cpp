#include "runtime/runtime.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "text/text.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;

thread_local Runtime* t_current = nullptr;
thread_local Runtime* t_request_thread = nullptr;

// Contexts whose services can be shut down before any of them is destroyed:
// a frame destroyed in one may own I/O objects of another.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};
class Pool : public asio::thread_pool {
 public:
  using asio::thread_pool::shutdown;
};

class CurrentScope {
 public:
  explicit CurrentScope(Runtime* rt) noexcept : previous_(std::exchange(t_current, rt)) {}
  ~CurrentScope() { t_current = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
};

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A handler that ends with an exception ends alone; the context goes on.
void report_abnormal_end(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "a task ended abnormally: %s\n", what.c_str());
}

// Runs `ctx` until it is stopped; a handler that throws ends alone.
void run_until_stopped(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
      report_abnormal_end(std::current_exception());
    }
  }
}

}  // namespace

struct Runtime::Impl {
  // Members are destroyed in reverse order: the threads go first (the
  // destructor has joined them), then the pool, then the contexts.
  Context workers_context;
  Context request_context{1};  // run by one thread only
  Context main_context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_request_thread;
  std::optional<Pool> pool;
  std::vector<std::thread> workers;
  std::thread request_thread;

  // Every thread is joined before any context shuts down, and every context
  // shuts down (destroying the frames and handlers it still holds) before any
  // is destroyed: a frame of one may own I/O objects or parked handlers of
  // another.
  ~Impl() {
    keep_running.reset();
    keep_request_thread.reset();
    workers_context.stop();
    request_context.stop();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    if (request_thread.joinable()) request_thread.join();
    if (pool) {
      pool->stop();
      pool->join();
      pool->shutdown();
    }
    main_context.shutdown();
    request_context.shutdown();
    workers_context.shutdown();
  }

  void run_worker(Runtime* rt) {
    t_current = rt;
    run_until_stopped(workers_context);
  }

  void run_request_thread(Runtime* rt) {
    t_current = rt;
    t_request_thread = rt;
    run_until_stopped(request_context);
  }
};

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build() { return build(available_processors()); }

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(std::size_t workers) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->keep_running.emplace(impl->workers_context.get_executor());
    impl->keep_request_thread.emplace(impl->request_context.get_executor());
    impl->pool.emplace();
    std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
    const std::size_t n = std::max<std::size_t>(workers, 1);
    rt->impl_->workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) rt->impl_->workers.emplace_back([rt = rt.get()] { rt->impl_->run_worker(rt); });
    rt->impl_->request_thread = std::thread([rt = rt.get()] { rt->impl_->run_request_thread(rt); });
    return rt;
  } catch (const std::system_error& e) {
    const auto& cat = e.code().category();
    if (cat == std::system_category() || cat == std::generic_category()) return std::unexpected(RuntimeError{text::os_error_text(e.code().value())});
    return std::unexpected(RuntimeError{e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(RuntimeError{e.what()});
  }
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() = default;

asio::io_context& Runtime::context() noexcept { return impl_->workers_context; }
asio::io_context& Runtime::request_context() noexcept { return impl_->request_context; }
asio::thread_pool& Runtime::blocking_pool() noexcept { return *impl_->pool; }
std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }
Runtime* Runtime::current() noexcept { return t_current; }
Runtime* Runtime::current_request_thread() noexcept { return t_request_thread; }

void Runtime::run_to_end(Awaitable<void> work) {
  auto& ctx = impl_->main_context;
  ctx.restart();
  const auto guard = asio::make_work_guard(ctx);
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e) {
    error = std::move(e);
    done = true;
  });
  const CurrentScope scope(this);
  while (!done) {
    try {
      if (ctx.run_one() == 0) ctx.restart();
    } catch (...) {
      report_abnormal_end(std::current_exception());
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace framlet
