#pragma once
// A watch cell: the latest value of something one owner keeps up to date, with
// a version that counts its changes. make_watch(initial) gives the owner's
// writer and a reader; readers are copyable and read from any thread. The read
// lock is held only while the value is copied, the write lock only while the
// new value is swapped in; neither across a suspension point.
//
// A reader that wants to hear of changes subscribes a Notify: every set() gives
// it one wake-up (coalesced like any Notify). Subscriptions end by themselves
// when every copy of the Notify is gone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"

namespace framlet {

template <class T>
struct Versioned {
  T value;
  std::uint64_t version;  // 0 for the initial value, +1 for every set()
};

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;

  std::mutex subscribers_mutex;
  std::vector<std::weak_ptr<Signal>> subscribers;
};
}  // namespace detail

template <class T>
class WatchReader {
 public:
  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }
  Versioned<T> get_versioned() const {
    std::shared_lock lock(state_->mutex);
    return {state_->value, state_->version};
  }
  std::uint64_t version() const {
    std::shared_lock lock(state_->mutex);
    return state_->version;
  }

  // `notify` gets one wake-up after every later set().
  void subscribe(const Notify& notify) const {
    std::lock_guard lock(state_->subscribers_mutex);
    state_->subscribers.push_back(notify.signal_);
  }

 private:
  template <class U>
  friend class WatchWriter;
  explicit WatchReader(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchWriter {
 public:
  explicit WatchWriter(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchWriter(WatchWriter&&) noexcept = default;
  WatchWriter& operator=(WatchWriter&&) noexcept = default;

  // Replaces the value, whether or not any reader is left, and wakes the subscribers.
  void set(T value) {
    {
      std::unique_lock lock(state_->mutex);
      std::swap(state_->value, value);
      ++state_->version;
    }
    std::vector<std::shared_ptr<detail::Signal>> live;
    {
      std::lock_guard lock(state_->subscribers_mutex);
      std::erase_if(state_->subscribers, [&](const std::weak_ptr<detail::Signal>& weak) {
        auto signal = weak.lock();
        if (!signal) return true;
        live.push_back(std::move(signal));
        return false;
      });
    }
    for (auto& signal : live) signal->notify_one();
  }  // the old value is destroyed here, outside the lock

  WatchReader<T> reader() const { return WatchReader<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchWriter<T>, WatchReader<T>> make_watch(T initial) {
  WatchWriter<T> writer(std::move(initial));
  auto reader = writer.reader();
  return {std::move(writer), std::move(reader)};
}

}  // namespace framlet
