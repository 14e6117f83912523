#pragma once
// A mutex whose waiters suspend instead of blocking their thread, for state that
// tasks change together with files (the recording store). The runtime has one
// worker per processor, so a blocked worker would stop a quarter to a half of
// the whole service on the target machines.
//
// - lock() gives a Guard: at once, without leaving the caller, when the mutex
//   is free; otherwise it suspends until the mutex is handed to it. Waiters are
//   served in the order they came: an unlock hands the token straight to the
//   oldest waiter, so the mutex is free only while nobody waits, and a newcomer
//   never passes a queued waiter. Cancellable: a cancelled wait takes nothing.
// - The Guard unlocks when destroyed (or moved from and then destroyed); it may
//   be held across a co_await, which is what it is for: its holder may run file
//   work on the blocking pool (run_blocking) and resume with the lock held.
// - try_lock() never waits, for code that runs outside any task (start-up,
//   tests).
// - Copies of an AsyncMutex are the same lock.
//
// Built on the runtime's own channel: one token in a channel of one; taking
// the token is locking, putting it back is unlocking.
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace framlet {

class AsyncMutex {
  struct Core {
    Core(std::pair<Sender<std::monostate>, Receiver<std::monostate>> ends)
        : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
    Sender<std::monostate> tx;
    Receiver<std::monostate> rx;
  };

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::exchange(other.core_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void unlock() {
      if (core_) {
        (void)core_->tx.try_send(std::monostate{});  // room for the one token: never full
        core_.reset();
      }
    }
    std::shared_ptr<Core> core_;
  };

  AsyncMutex() : core_(std::make_shared<Core>(make_channel<std::monostate>(1))) {
    (void)core_->tx.try_send(std::monostate{});
  }

  // The lock, once every earlier waiter has had it; resumes on the caller's
  // executor. Cancelled: operation_aborted, and nothing was taken.
  Awaitable<Guard> lock() const {
    std::shared_ptr<Core> core = core_;
    // A free token is taken in place: a wait, even one that ends at once,
    // would cost a round through the executor's queue.
    if (core->rx.try_receive()) co_return Guard(std::move(core));
    (void)co_await core->rx.receive();  // the token; never closed while the core holds both ends
    co_return Guard(std::move(core));
  }

  // The lock when it is free and nobody waits for it; nullopt otherwise.
  std::optional<Guard> try_lock() const {
    if (!core_->rx.try_receive()) return std::nullopt;
    return Guard(core_);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace framlet
