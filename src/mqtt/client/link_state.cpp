// The link state shared by the pump and everyone who publishes.
#include <algorithm>

#include "mqtt/client/client.hpp"

namespace framlet {

void LinkState::set_connected(bool connected) {
  if (connected_.exchange(connected, std::memory_order_acq_rel) != connected) wake();
}

void LinkState::ask_disconnect() {
  if (!disconnect_asked_.exchange(true, std::memory_order_acq_rel)) wake();
}

void LinkState::add_notify(Notify notify) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(notifies_, notify) == notifies_.end()) notifies_.push_back(std::move(notify));
}

void LinkState::remove_notify(const Notify& notify) {
  std::lock_guard lock(mutex_);
  std::erase(notifies_, notify);
}

void LinkState::wake() const {
  std::vector<Notify> notifies;
  {
    std::lock_guard lock(mutex_);
    notifies = notifies_;
  }
  for (const Notify& notify : notifies) notify.notify();
}

}  // namespace framlet
