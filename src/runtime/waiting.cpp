/*
 * Keeps, per execution context, the objects that park handlers, and implements Signal's waits.
 * Signal::start either completes at once (already set, a pending wake-up, or a deadline already
 * passed) or parks a waiter under a fresh id, enrols the Signal and hooks up an optional timer and
 * the handler's cancellation slot. notify_one, set, the timer and cancellation each take waiters
 * out under mutex_ and complete them after releasing it. Whichever path takes a waiter first
 * completes it; later ones find no matching id and do nothing. At context shutdown, abandon drops
 * that context's waiters without running them.
 */
#include "runtime/waiting.hpp"

#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace framlet {
namespace detail {
namespace {

namespace asio = boost::asio;

// Per context: every object that has parked a handler completing there. Its
// shutdown runs before the context's scheduler goes down, so the frames it
// destroys can still post their unwinding.
class ParkingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void enrol(const std::weak_ptr<Parking>& parking) {
    std::lock_guard lock(mutex_);
    // The address serves only as a key; an expired pointer means there is nothing to keep.
    Parking* key = parking.lock().get();
    if (key == nullptr) return;
    auto [it, inserted] = parkings_.try_emplace(key, parking);
    // An object that died and left its address to a new one.
    if (!inserted && it->second.expired()) it->second = parking;
    // Expired entries are swept in batches, e.g. 10 live after a sweep means the next sweep at 84
    // entries, so enrolling stays cheap per call.
    if (parkings_.size() >= 2 * live_after_sweep_ + 64) {
      std::erase_if(parkings_, [](const auto& entry) { return entry.second.expired(); });
      live_after_sweep_ = parkings_.size();
    }
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Parking>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, weak] : parkings_)
        if (auto strong = weak.lock()) live.push_back(std::move(strong));
      parkings_.clear();
    }
    // abandon runs after mutex_ is released, so no parked handler is destroyed while this
    // service's lock is held.
    for (auto& parking : live) parking->abandon(context());
  }

  std::mutex mutex_;
  std::unordered_map<const Parking*, std::weak_ptr<Parking>> parkings_;
  std::size_t live_after_sweep_ = 0;
};

}  // namespace

void enrol(const asio::any_io_executor& ex, const std::weak_ptr<Parking>& self) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<ParkingService>(ctx).enrol(self);
}

bool belongs_to(const asio::any_io_executor& ex, const asio::execution_context& ctx) {
  return &asio::query(ex, asio::execution::context) == &ctx;
}

// A deadline's timer runs on a strand of its own: its expiry and the cancel
// posted by a wake-up may come from different threads.
struct Signal::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(asio::make_strand(ex)) {}
  asio::steady_timer timer;
};

Signal::~Signal() = default;

void Signal::start(asio::any_io_executor ex, Handler handler, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  // A pending wake-up serves exactly one wait and is consumed; set_ stays true.
  if (set_ || pending_) {
    pending_ = false;
    lock.unlock();
    // Id 0 is never in waiters_, so no finish can match this completion.
    complete(Parked<void(boost::system::error_code)>{0, std::move(ex), std::move(handler)}, boost::system::error_code{});
    return;
  }
  if (deadline && *deadline <= Clock::now()) {
    lock.unlock();
    complete(Parked<void(boost::system::error_code)>{0, std::move(ex), std::move(handler)},
             boost::system::error_code(asio::error::timed_out));
    return;
  }
  // Ids start at 1; a finish for an id already taken finds nothing.
  const std::uint64_t id = ++next_id_;
  enrol(ex, weak_from_this());
  std::shared_ptr<Timer> timer;
  if (deadline) {
    timer = std::make_shared<Timer>(ex);
    timer->timer.expires_at(*deadline);
    // The callback holds only a weak pointer, so a pending timer does not keep the Signal alive.
    timer->timer.async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the wait ended otherwise
      if (auto self = weak.lock()) self->finish(id, asio::error::timed_out);
    });
  }
  on_cancel(handler, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->finish(id, asio::error::operation_aborted);
  });
  waiters_.push_back(Waiter{Parked<void(boost::system::error_code)>{id, std::move(ex), std::move(handler)}, std::move(timer)});
}

void Signal::wake(std::list<Waiter>& waiters, boost::system::error_code ec) {
  for (auto& w : waiters) {
    // The cancel makes the timer's pending wait end with an error, so its callback does nothing;
    // the lambda keeps the timer alive until then.
    if (w.timer) asio::post(w.timer->timer.get_executor(), [timer = w.timer] { timer->timer.cancel(); });
    complete(std::move(w.parked), ec);
  }
}

void Signal::finish(std::uint64_t id, boost::system::error_code ec) {
  std::list<Waiter> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->parked.id == id) {
        // Removing the waiter here is what makes the wake-up happen once; when the id is not
        // found, taken stays empty.
        taken.splice(taken.end(), waiters_, it);
        break;
      }
    }
  }
  wake(taken, ec);
}

void Signal::notify_one() {
  std::list<Waiter> taken;
  {
    std::lock_guard lock(mutex_);
    // Once set, nothing is parked and every later wait ends at once, so nothing is kept.
    if (set_) return;
    if (waiters_.empty()) {
      // Only one pending wake-up is kept: repeated notifies with no waiter coalesce.
      pending_ = true;
      return;
    }
    taken.splice(taken.end(), waiters_, waiters_.begin());
  }
  wake(taken, {});
}

void Signal::set() {
  std::list<Waiter> taken;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    taken.splice(taken.end(), waiters_);
  }
  wake(taken, {});
}

void Signal::abandon(asio::execution_context& ctx) {
  std::list<Waiter> taken;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    auto next = std::next(it);
    // Waiters completing on other contexts stay parked.
    if (belongs_to(it->parked.executor, ctx)) taken.splice(taken.end(), waiters_, it);
    it = next;
  }
}

}  // namespace detail
}  // namespace framlet
