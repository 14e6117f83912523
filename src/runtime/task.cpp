#include "runtime/task.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "runtime/waiting.hpp"
#include "units/units.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
constexpr int kRunning = -1;

// Something that keeps parts of an execution context (a strand, handlers that
// hold one) and must let go of them before the context is destroyed.
class ContextUser {
 public:
  virtual void drop_context() noexcept = 0;

 protected:
  ~ContextUser() = default;
};

// The live task states of one context. A state goes when its last handle
// does, which may be after the context (a handle kept past the runtime's
// end); the context's destruction therefore makes every state still alive
// drop its strand first, while the strand service is still there.
class ContextUsers {
 public:
  void add(ContextUser* user) {
    std::lock_guard lock(mutex_);
    users_.insert(user);
  }

  // A state going away drops what it keeps, unless the context made it do so.
  void leave(ContextUser* user) noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    users_.erase(user);
    user->drop_context();
  }

  void close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (ContextUser* user : users_) user->drop_context();
    users_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<ContextUser*> users_;
  bool closed_ = false;
};

// Destroyed with the context after every service has shut down, so after every
// coroutine frame is gone; created after the strand service, so destroyed
// before it.
class TaskRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), users_(std::make_shared<ContextUsers>()) {}
  ~TaskRegistry() override { users_->close(); }

  const std::shared_ptr<ContextUsers>& users() const noexcept { return users_; }

 private:
  void shutdown() override {}

  const std::shared_ptr<ContextUsers> users_;
};

}  // namespace

struct Task::State final : ContextUser {
  State(std::string n, Strand s, std::shared_ptr<ContextUsers> u)
      : name(std::move(n)), strand_(std::move(s)), users_(std::move(u)) {
    users_->add(this);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { users_->leave(this); }

  const std::string name;
  asio::cancellation_signal signal;  // emitted only on the strand: emit is not thread-safe
  std::atomic<bool> cancel_requested{false};
  std::atomic<int> end{kRunning};  // a TaskEnd once finished
  const std::shared_ptr<detail::Signal> done = std::make_shared<detail::Signal>();

  // Posts `fn` to the task's strand; nothing once the context is gone.
  template <class F>
  void post(F fn) {
    std::optional<Strand> strand;
    {
      std::lock_guard lock(strand_mutex_);
      strand = strand_;
    }
    if (strand) asio::post(*strand, std::move(fn));
  }

  // The slot of `signal` keeps a copy of the strand too.
  void drop_context() noexcept override {
    signal.slot().clear();
    std::lock_guard lock(strand_mutex_);
    strand_.reset();
  }

  static void finish(const std::shared_ptr<State>& state, const std::exception_ptr& error) {
    state->end.store(static_cast<int>(state->end_of(error)), std::memory_order_release);
    state->done->set();
    // The coroutine's frames still refer to the cancellation signal until they
    // are gone, which happens right after this handler on the same strand.
    state->post([state] {});
  }

  TaskEnd end_of(const std::exception_ptr& error) const {
    if (!error) return TaskEnd::Completed;
    std::string what;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted && cancel_requested.load()) return TaskEnd::Cancelled;
      what = e.what();
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an exception that is not a std::exception";
    }
    LOG_ERROR(kRuntimeTarget, "task ended by an uncaught exception", logging::text("task", name),
              logging::display("error", what));
    return TaskEnd::Failed;
  }

  static Awaitable<TaskEnd> join(std::shared_ptr<State> state) {
    co_await state->done->async_wait(std::nullopt, asio::use_awaitable);
    co_return static_cast<TaskEnd>(state->end.load(std::memory_order_acquire));
  }

  static Awaitable<std::optional<TaskEnd>> join_for(std::shared_ptr<State> state, Clock::duration limit) {
    boost::system::error_code ec;
    co_await state->done->async_wait(deadline_after(Clock::now(), limit), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::timed_out) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);  // the waiter was cancelled
    co_return static_cast<TaskEnd>(state->end.load(std::memory_order_acquire));
  }

 private:
  std::mutex strand_mutex_;
  std::optional<Strand> strand_;
  const std::shared_ptr<ContextUsers> users_;
};

Task Task::spawn(const asio::any_io_executor& ex, std::string name, Awaitable<void> body) {
  Strand strand = asio::make_strand(ex);
  // After make_strand: the registry must be the younger service.
  const auto& registry = asio::use_service<TaskRegistry>(asio::query(ex, asio::execution::context));
  auto state = std::make_shared<State>(std::move(name), strand, registry.users());
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              asio::bind_executor(strand, [state](std::exception_ptr error) {
                                                State::finish(state, error);
                                              })));
  return Task(std::move(state));
}

void Task::cancel() const {
  state_->cancel_requested.store(true);
  state_->post([state = state_] {
    if (state->end.load(std::memory_order_acquire) == kRunning) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::is_finished() const { return state_->end.load(std::memory_order_acquire) != kRunning; }

std::optional<TaskEnd> Task::end() const {
  const int end = state_->end.load(std::memory_order_acquire);
  if (end == kRunning) return std::nullopt;
  return static_cast<TaskEnd>(end);
}

const std::string& Task::name() const { return state_->name; }

Awaitable<TaskEnd> Task::join() const { return State::join(state_); }

Awaitable<std::optional<TaskEnd>> Task::join_for(Clock::duration limit) const {
  return State::join_for(state_, limit);
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace framlet
