#pragma once
// A one-shot reply: make_oneshot<T>() gives a sender that hands over one value
// and a receiver that waits for it. Dropping the sender without sending wakes
// the receiver with "closed" (nullopt), so a request whose handler went away
// does not wait forever. The sender may be used from any thread.
//
// make_oneshot() without a type is a signal without a value.
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/channel.hpp"

namespace framlet {

template <class T = std::monostate>
class OneshotSender;
template <class T = std::monostate>
class OneshotReceiver;
template <class T = std::monostate>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  // A moved-from sender counts as spent.
  OneshotSender(OneshotSender&& other) noexcept : tx_(std::exchange(other.tx_, std::nullopt)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    tx_ = std::exchange(other.tx_, std::nullopt);
    return *this;
  }

  // Hands `value` over; fails with Closed when the receiver is gone or a value
  // was already sent. Either way the sender is spent afterwards.
  std::expected<void, ChannelError> send(T value = T{}) {
    if (!tx_) return std::unexpected(ChannelError(ChannelError::Kind::Closed));
    auto sent = tx_->try_send(value);  // the only send into a channel of one: never Full
    tx_.reset();                       // closes the channel: the receiver sees the value, then the end
    return sent;
  }

  // True when send() would fail.
  bool is_closed() const { return !tx_ || tx_->is_closed(); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  std::optional<Sender<T>> tx_;
};

// A moved-from receiver may only be assigned or destroyed.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  // The value once sent: Empty while nothing has come yet, Closed when the
  // sender was dropped without sending or the value was already taken.
  std::expected<T, ChannelError> try_receive() const { return rx_.try_receive(); }

  // Waits for the value; nullopt when the sender was dropped without sending.
  Awaitable<std::optional<T>> receive() const { return rx_.receive(); }

  // void(error_code, optional<T>), as Receiver::async_receive.
  template <class Token>
  auto async_receive(Token&& token) const {
    return rx_.async_receive(std::forward<Token>(token));
  }

  // The arrival of the value, and the sender's drop, give `notify` one wake-up.
  void set_notify(Notify notify) const { rx_.set_notify(std::move(notify)); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace framlet
