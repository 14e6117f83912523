#pragma once
// A bounded multi-producer, multi-consumer channel for a multi-threaded
// io_context: make_channel<T>(capacity) gives its two ends.
//
// - Sender: try_send puts an item in at once or says why not (full, closed) and
//   leaves the value with the caller; send / async_send wait for room.
//   try_reserve takes one place of room in advance (a Permit), leaving a given
//   number of places to others: what the permit sends later always fits. A
//   place held by a permit counts as taken until the permit sends or goes.
//   Any number of notifications may watch for room (add_room_notify): a
//   Notify wakes only one waiter, and the dispatcher and the publisher each
//   wait for room of their own.
// - A ChannelShare bounds the places one group of senders may hold: what
//   try_send puts in under it counts against it until a receiver takes it,
//   and try_reserve can leave free exactly the places a share may still
//   take, so two kinds of sender never take each other's part.
// - push puts an item in past the capacity, up to a limit of its own, after
//   taking out the queued items it supersedes: for items that must not be
//   lost and whose number the caller bounds (the latest status of each
//   camera, say, replaces the one before).
// - Receiver: try_receive takes an item at once or says why not (empty, closed);
//   receive / async_receive wait for one and give nullopt once the channel is
//   closed and every item has been taken.
// - Both ends are copyable. The channel closes when the last Sender goes (the
//   items already in it stay receivable) and when the last Receiver goes (the
//   items in it are dropped, waiting senders fail). Receiver::close() closes it
//   early, keeping the items in it.
// - Waits are cancellable through the completion handler's cancellation slot. A
//   cancelled receive takes no item: an item that a sender handed to the waiter
//   before the cancellation arrived is still delivered. A cancelled send puts
//   nothing in.
// - In a coroutine, cancellation ends send() and receive() with the usual
//   system_error(operation_aborted) of Asio's operations; channel outcomes
//   (closed, drained) are values.
//
// Asio's experimental channels are not used: in 1.81 close() drops buffered
// items and never completes a waiting sender, and try_send reports full on an
// empty channel after a cancelled receive.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiting.hpp"

namespace framlet {

// Why an item could not be put in or taken out without waiting.
class ChannelError {
 public:
  enum class Kind { Full, Empty, Closed };

  constexpr explicit ChannelError(Kind kind) noexcept : kind_(kind) {}
  constexpr Kind kind() const noexcept { return kind_; }
  // "no available capacity", "channel empty", "channel closed".
  std::string message() const {
    switch (kind_) {
      case Kind::Full: return "no available capacity";
      case Kind::Empty: return "channel empty";
      case Kind::Closed: return "channel closed";
    }
    return {};
  }
  constexpr bool operator==(const ChannelError&) const noexcept = default;

 private:
  Kind kind_;
};

namespace detail {

// The count behind a ChannelShare; changed under the lock of its channel.
struct ShareCount {
  explicit ShareCount(std::size_t most) : limit(most) {}
  const std::size_t limit;
  std::atomic<std::size_t> held{0};
};

template <class T>
class ChannelState;

}  // namespace detail

// A part of one channel's room for a group of senders: at most `limit` items
// sent under it wait in the channel at once. Copies share the count. Use it
// with one channel only.
class ChannelShare {
 public:
  explicit ChannelShare(std::size_t limit) : count_(std::make_shared<detail::ShareCount>(limit)) {}
  // The items sent under it that no receiver has taken yet.
  std::size_t held() const { return count_->held.load(std::memory_order_acquire); }
  std::size_t limit() const { return count_->limit; }

 private:
  template <class T>
  friend class detail::ChannelState;
  std::shared_ptr<detail::ShareCount> count_;
};

namespace detail {

template <class T>
class ChannelState final : public std::enable_shared_from_this<ChannelState<T>>, public Parking {
 public:
  using error_code = boost::system::error_code;
  using ReceiveSignature = void(error_code, std::optional<T>);
  using SendSignature = void(error_code);

  explicit ChannelState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};

  // Moves from `value` only when it succeeds; with a share, only while the
  // share has room too.
  std::expected<void, ChannelError> try_send(T& value, const ChannelShare* share = nullptr) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    if (hand_to_receiver(lock, value)) return {};
    if (taken() >= capacity_) return std::unexpected(ChannelError(ChannelError::Kind::Full));
    std::shared_ptr<ShareCount> count = share != nullptr ? share->count_ : nullptr;
    if (count && count->held.load(std::memory_order_relaxed) >= count->limit)
      return std::unexpected(ChannelError(ChannelError::Kind::Full));
    push_item(std::move(value), std::move(count));
    auto notify = notify_;
    lock.unlock();
    if (notify) notify->notify();
    return {};
  }

  // Past the capacity up to `limit` items, after taking out every queued
  // item that `superseded` picks. Moves from `value` only when it succeeds.
  template <class Pred>
  std::expected<void, ChannelError> push(T& value, std::size_t limit, Pred superseded) {
    std::unique_lock lock(mutex_);
    if (closed_) return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    if (hand_to_receiver(lock, value)) return {};
    // Refused before anything is taken out: a full channel keeps what it has.
    const auto replaced = static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [&](const T& item) { return superseded(item); }));
    if (taken() - replaced >= limit) return std::unexpected(ChannelError(ChannelError::Kind::Full));
    std::deque<T> dropped;  // destroyed after the lock is released
    for (std::size_t i = 0; replaced > 0 && i < items_.size();) {
      if (!superseded(std::as_const(items_[i]))) {
        ++i;
        continue;
      }
      dropped.push_back(std::move(items_[i]));
      erase_item(i);
    }
    push_item(std::move(value), nullptr);
    auto notify = notify_;
    lock.unlock();
    if (notify) notify->notify();
    return {};
  }

  // One place for a later send_reserved, when at least `keep_free` places
  // stay free beside it, and besides those the places `share` may still take.
  std::expected<void, ChannelError> try_reserve(std::size_t keep_free, const ChannelShare* share = nullptr) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    if (share != nullptr) keep_free += share->limit() - std::min(share->limit(), share->held());
    if (taken() + keep_free >= capacity_) return std::unexpected(ChannelError(ChannelError::Kind::Full));
    ++reserved_;
    return {};
  }

  // Fills a place taken by try_reserve; fails only on a closed channel, which
  // gives the place back. Moves from `value` only when it succeeds.
  std::expected<void, ChannelError> send_reserved(T& value) {
    std::unique_lock lock(mutex_);
    --reserved_;
    if (closed_) return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    if (!receivers_waiting_.empty()) {
      std::list<Parked<ReceiveSignature>> taken_receiver;
      taken_receiver.splice(taken_receiver.end(), receivers_waiting_, receivers_waiting_.begin());
      // The place goes back unused: someone else may take it.
      admit_sender(lock);
      complete(std::move(taken_receiver.front()), error_code{}, std::optional<T>(std::move(value)));
      return {};
    }
    push_item(std::move(value), nullptr);
    auto notify = notify_;
    lock.unlock();
    if (notify) notify->notify();
    return {};
  }

  // Gives back a place taken by try_reserve and not filled.
  void release_reserved() {
    std::unique_lock lock(mutex_);
    --reserved_;
    admit_sender(lock);
  }

  template <class Token>
  auto async_send(T value, Token&& token) {
    return boost::asio::async_initiate<Token, SendSignature>(
        [self = this->shared_from_this()](auto handler, T value) {
          auto ex = completion_executor(handler);
          self->start_send(std::move(ex), boost::asio::any_completion_handler<SendSignature>(std::move(handler)),
                           std::move(value));
        },
        token, std::move(value));
  }

  std::expected<T, ChannelError> try_receive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) {
      return std::unexpected(ChannelError(closed_ ? ChannelError::Kind::Closed : ChannelError::Kind::Empty));
    }
    T value = pop_item();
    admit_sender(lock);
    return value;
  }

  template <class Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, ReceiveSignature>(
        [self = this->shared_from_this()](auto handler) {
          auto ex = completion_executor(handler);
          self->start_receive(std::move(ex), boost::asio::any_completion_handler<ReceiveSignature>(std::move(handler)));
        },
        token);
  }

  // Senders fail from now on; the items in the channel stay receivable, then
  // receivers get nullopt.
  void close() {
    std::list<Parked<ReceiveSignature>> receivers;
    std::list<SendWaiter> senders;
    std::optional<Notify> notify;
    RoomWatchers room;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      receivers.splice(receivers.end(), receivers_waiting_);
      senders.splice(senders.end(), senders_waiting_);
      notify = notify_;
      room = room_watchers_;
    }
    for (auto& r : receivers) complete(std::move(r), error_code{}, std::optional<T>());
    for (auto& s : senders) complete(std::move(s.parked), error_code(boost::asio::experimental::error::channel_closed));
    if (notify) notify->notify();
    wake(room);
  }

  // The last receiver is gone: close and drop what nobody can take any more.
  void discard() {
    close();
    std::deque<T> dropped;  // destroyed after the lock is released
    std::optional<Notify> notify;
    RoomWatchers room;
    std::lock_guard lock(mutex_);
    while (!items_.empty()) dropped.push_back(pop_item());
    notify.swap(notify_);
    room.swap(room_watchers_);
  }

  void set_notify(Notify notify) {
    std::unique_lock lock(mutex_);
    notify_ = notify;
    const bool ready = !items_.empty() || closed_;
    lock.unlock();
    if (ready) notify.notify();
  }

  void add_room_notify(Notify notify) {
    std::lock_guard lock(mutex_);
    if (room_watchers_ && std::ranges::find(*room_watchers_, notify) != room_watchers_->end()) return;
    auto next = room_watchers_ ? std::make_shared<std::vector<Notify>>(*room_watchers_)
                               : std::make_shared<std::vector<Notify>>();
    next->push_back(std::move(notify));
    room_watchers_ = std::move(next);
  }

  void remove_room_notify(const Notify& notify) {
    std::lock_guard lock(mutex_);
    if (!room_watchers_ || std::ranges::find(*room_watchers_, notify) == room_watchers_->end()) return;
    auto next = std::make_shared<std::vector<Notify>>();
    for (const Notify& n : *room_watchers_) {
      if (n != notify) next->push_back(n);
    }
    room_watchers_ = next->empty() ? nullptr : std::move(next);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }
  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void abandon(boost::asio::execution_context& ctx) override {
    std::list<Parked<ReceiveSignature>> receivers;  // destroyed after the lock is released
    std::list<SendWaiter> senders;
    std::lock_guard lock(mutex_);
    take_if(receivers_waiting_, receivers, [&](const auto& r) { return belongs_to(r.executor, ctx); });
    take_if(senders_waiting_, senders, [&](const auto& s) { return belongs_to(s.parked.executor, ctx); });
  }

 private:
  struct SendWaiter {
    Parked<SendSignature> parked;
    T value;
  };

  template <class L, class P>
  static void take_if(L& from, L& to, P pred) {
    for (auto it = from.begin(); it != from.end();) {
      auto next = std::next(it);
      if (pred(*it)) to.splice(to.end(), from, it);
      it = next;
    }
  }

  // The notifications watching for room. The list is replaced whole at every
  // change, never edited in place: a copy of the pointer taken under the lock
  // is a snapshot to wake once the lock is released, and taking an item costs
  // one reference count for it, no copy of the list.
  using RoomWatchers = std::shared_ptr<const std::vector<Notify>>;

  static void wake(const RoomWatchers& watchers) {
    if (!watchers) return;
    for (const Notify& n : *watchers) n.notify();
  }

  // Places held by items and by permits.
  std::size_t taken() const { return items_.size() + reserved_; }

  // Gives `value` to the oldest waiting receiver, if any, releasing the lock
  // then; false, with the lock held, when none waits.
  bool hand_to_receiver(std::unique_lock<std::mutex>& lock, T& value) {
    if (receivers_waiting_.empty()) return false;
    std::list<Parked<ReceiveSignature>> taken;
    taken.splice(taken.end(), receivers_waiting_, receivers_waiting_.begin());
    lock.unlock();
    complete(std::move(taken.front()), error_code{}, std::optional<T>(std::move(value)));
    return true;
  }

  // The queue of items and, beside it, the share each was sent under; under
  // the lock.
  void push_item(T&& value, std::shared_ptr<ShareCount> share) {
    if (share) share->held.fetch_add(1, std::memory_order_acq_rel);
    items_.push_back(std::move(value));
    shares_.push_back(std::move(share));
  }
  T pop_item() {
    T value(std::move(items_.front()));
    items_.pop_front();
    if (shares_.front()) shares_.front()->held.fetch_sub(1, std::memory_order_acq_rel);
    shares_.pop_front();
    return value;
  }
  void erase_item(std::size_t at) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    const auto share = shares_.begin() + static_cast<std::ptrdiff_t>(at);
    if (*share) (*share)->held.fetch_sub(1, std::memory_order_acq_rel);
    shares_.erase(share);
  }

  // A place came free: let the oldest waiting sender in, and tell whoever
  // watches for room. Releases the lock.
  void admit_sender(std::unique_lock<std::mutex>& lock) {
    auto room = room_watchers_;
    if (senders_waiting_.empty() || taken() >= capacity_) {
      lock.unlock();
      wake(room);
      return;
    }
    std::list<SendWaiter> admitted;
    admitted.splice(admitted.end(), senders_waiting_, senders_waiting_.begin());
    push_item(std::move(admitted.front().value), nullptr);
    auto notify = notify_;
    lock.unlock();
    complete(std::move(admitted.front().parked), error_code{});
    if (notify) notify->notify();
    wake(room);
  }

  void start_send(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<SendSignature> handler, T value) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      complete(Parked<SendSignature>{0, std::move(ex), std::move(handler)},
               error_code(boost::asio::experimental::error::channel_closed));
      return;
    }
    if (!receivers_waiting_.empty()) {
      std::list<Parked<ReceiveSignature>> taken;
      taken.splice(taken.end(), receivers_waiting_, receivers_waiting_.begin());
      lock.unlock();
      complete(std::move(taken.front()), error_code{}, std::optional<T>(std::move(value)));
      complete(Parked<SendSignature>{0, std::move(ex), std::move(handler)}, error_code{});
      return;
    }
    if (taken() < capacity_) {
      push_item(std::move(value), nullptr);
      auto notify = notify_;
      lock.unlock();
      complete(Parked<SendSignature>{0, std::move(ex), std::move(handler)}, error_code{});
      if (notify) notify->notify();
      return;
    }
    const std::uint64_t id = ++next_id_;
    enrol(ex, this->weak_from_this());
    on_cancel(handler, [weak = this->weak_from_this(), id] {
      if (auto self = weak.lock()) self->cancel_send(id);
    });
    senders_waiting_.push_back(SendWaiter{Parked<SendSignature>{id, std::move(ex), std::move(handler)}, std::move(value)});
  }

  void start_receive(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<ReceiveSignature> handler) {
    std::unique_lock lock(mutex_);
    if (!items_.empty()) {
      std::optional<T> value(pop_item());
      admit_sender(lock);
      complete(Parked<ReceiveSignature>{0, std::move(ex), std::move(handler)}, error_code{}, std::move(value));
      return;
    }
    if (closed_) {
      lock.unlock();
      complete(Parked<ReceiveSignature>{0, std::move(ex), std::move(handler)}, error_code{}, std::optional<T>());
      return;
    }
    const std::uint64_t id = ++next_id_;
    enrol(ex, this->weak_from_this());
    on_cancel(handler, [weak = this->weak_from_this(), id] {
      if (auto self = weak.lock()) self->cancel_receive(id);
    });
    receivers_waiting_.push_back(Parked<ReceiveSignature>{id, std::move(ex), std::move(handler)});
  }

  void cancel_receive(std::uint64_t id) {
    std::list<Parked<ReceiveSignature>> taken;
    {
      std::lock_guard lock(mutex_);
      take_if(receivers_waiting_, taken, [&](const auto& r) { return r.id == id; });
    }
    for (auto& r : taken) complete(std::move(r), error_code(boost::asio::error::operation_aborted), std::optional<T>());
  }

  void cancel_send(std::uint64_t id) {
    std::list<SendWaiter> taken;  // the value is dropped with it
    {
      std::lock_guard lock(mutex_);
      take_if(senders_waiting_, taken, [&](const auto& s) { return s.parked.id == id; });
    }
    for (auto& s : taken) complete(std::move(s.parked), error_code(boost::asio::error::operation_aborted));
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<ShareCount>> shares_;  // one per item, null for an item sent under none
  // Invariants: receivers wait only while items_ is empty, senders only while
  // items and permits fill the channel.
  std::list<Parked<ReceiveSignature>> receivers_waiting_;
  std::list<SendWaiter> senders_waiting_;
  std::optional<Notify> notify_;
  RoomWatchers room_watchers_;
  std::size_t reserved_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// One place of room taken in advance by Sender::try_reserve. Its send always
// finds room; a permit that goes unused gives its place back. Movable only.
template <class T>
class Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    Permit gone(std::move(*this));
    state_ = std::move(other.state_);
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (state_) state_->release_reserved();
  }

  // Puts `value` in the place held; fails only when the channel has closed,
  // leaving the value with the caller. The permit is used up either way.
  std::expected<void, ChannelError> send(T& value) {
    auto state = std::move(state_);
    return state->send_reserved(value);
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// The sending end. A moved-from Sender may only be assigned or destroyed.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Sender() {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
  }

  // Puts `value` in without waiting; moves from it only on success.
  std::expected<void, ChannelError> try_send(T& value) const { return state_->try_send(value); }
  std::expected<void, ChannelError> try_send(T&& value) const { return state_->try_send(value); }
  // try_send under `share`: Full also while the share's items fill it.
  std::expected<void, ChannelError> try_send(T& value, const ChannelShare& share) const {
    return state_->try_send(value, &share);
  }

  // Puts `value` in without waiting, past the channel's capacity up to
  // `limit` items in all, after taking out every queued item for which
  // `superseded(item)` holds; Full at `limit`, Closed on a closed channel.
  // Moves from `value` only on success. For channels whose senders never
  // wait for room: the places it frees admit no waiting sender.
  template <class Pred>
  std::expected<void, ChannelError> push(T& value, std::size_t limit, Pred superseded) const {
    return state_->push(value, limit, std::move(superseded));
  }

  // Waits for room. void(error_code): experimental::error::channel_closed when
  // the channel is or gets closed (the value is dropped), operation_aborted when
  // cancelled.
  template <class Token>
  auto async_send(T value, Token&& token) const {
    return state_->async_send(std::move(value), std::forward<Token>(token));
  }

  // Waits for room; fails with Closed when the channel is or gets closed.
  Awaitable<std::expected<void, ChannelError>> send(T value) const {
    return send_on(state_, std::move(value));
  }

  // One place for a later Permit::send, when `keep_free` places stay free
  // beside it; Full otherwise, or Closed.
  std::expected<Permit<T>, ChannelError> try_reserve(std::size_t keep_free = 0) const {
    if (auto taken = state_->try_reserve(keep_free); !taken) return std::unexpected(taken.error());
    return Permit<T>(state_);
  }
  // try_reserve that also leaves free the places `share` may still take.
  std::expected<Permit<T>, ChannelError> try_reserve(std::size_t keep_free, const ChannelShare& share) const {
    if (auto taken = state_->try_reserve(keep_free, &share); !taken) return std::unexpected(taken.error());
    return Permit<T>(state_);
  }

  // From now on every place that comes free (an item taken, a permit given
  // back) and the closing of the channel give `notify` one wake-up, as they
  // give every other notification added. Adding one already added (a copy of
  // it) changes nothing.
  void add_room_notify(Notify notify) const { state_->add_room_notify(std::move(notify)); }
  // `notify` (or a copy of it) hears of room no more; nothing when it was not added.
  void remove_room_notify(const Notify& notify) const { state_->remove_room_notify(notify); }

  bool is_closed() const { return state_->is_closed(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Awaitable<std::expected<void, ChannelError>> send_on(std::shared_ptr<detail::ChannelState<T>> state,
                                                                          T value) {
    boost::system::error_code ec;
    co_await state->async_send(std::move(value), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    co_return std::expected<void, ChannelError>{};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. A moved-from Receiver may only be assigned or destroyed.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    state_.swap(other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_ && state_->receivers.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->discard();
  }

  // Takes the oldest item without waiting: Empty when there is none yet,
  // Closed when there is none and never will be.
  std::expected<T, ChannelError> try_receive() const { return state_->try_receive(); }

  // void(error_code, optional<T>): nullopt once closed and drained;
  // operation_aborted when cancelled (no item is taken then).
  template <class Token>
  auto async_receive(Token&& token) const {
    return state_->async_receive(std::forward<Token>(token));
  }

  // The oldest item, waiting for one; nullopt once closed and drained.
  Awaitable<std::optional<T>> receive() const { return receive_on(state_); }

  // From now on every item that arrives, and the closing of the channel, gives
  // `notify` one wake-up (at once, too, when an item is already waiting or the
  // channel is closed).
  void set_notify(Notify notify) const { state_->set_notify(std::move(notify)); }

  // Closes the channel for the senders; the items in it stay receivable.
  void close() const { state_->close(); }

  std::size_t size() const { return state_->size(); }
  std::size_t capacity() const { return state_->capacity(); }
  bool is_closed() const { return state_->is_closed(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Awaitable<std::optional<T>> receive_on(std::shared_ptr<detail::ChannelState<T>> state) {
    co_return co_await state->async_receive(boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` items (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace framlet
