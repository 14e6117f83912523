/*
 * Keeps the latest retained publication for each topic, plus a set of topics marked to be sent
 * again, both guarded by mutex_. put replaces an entry by topic, and put_online does the same only
 * until end_online has run. Marking wakes the single notify that was set, and take_unsent then
 * hands back the current form of each marked topic in bounded batches.
 */
#include "mqtt/client/client.hpp"

namespace framlet {

void RetainedTable::put(Publication publication) {
  // A copy of the topic is taken because the publication itself is moved into the map as the
  // value.
  std::string topic = publication.topic;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(topic), std::move(publication));
}

bool RetainedTable::put_online(Publication online) {
  std::string topic = online.topic;
  std::lock_guard lock(mutex_);
  // Once end_online has run, the online status is refused and the offline one stays in the table.
  if (online_ended_) return false;
  entries_.insert_or_assign(std::move(topic), std::move(online));
  return true;
}

void RetainedTable::end_online() {
  std::lock_guard lock(mutex_);
  online_ended_ = true;
}

void RetainedTable::mark_unsent(const std::string& topic) {
  std::optional<Notify> notify;
  {
    std::lock_guard lock(mutex_);
    unsent_.insert(topic);
    unsent_any_.store(true, std::memory_order_release);
    notify = notify_;
  }
  if (notify) notify->notify();
}

void RetainedTable::mark_all_unsent() {
  std::optional<Notify> notify;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [topic, _] : entries_) unsent_.insert(topic);
    // With no entries and no earlier marks, nobody is woken.
    if (unsent_.empty()) return;
    unsent_any_.store(true, std::memory_order_release);
    notify = notify_;
  }
  if (notify) notify->notify();
}

std::vector<Publication> RetainedTable::take_unsent(std::size_t limit) {
  std::vector<Publication> out;
  std::lock_guard lock(mutex_);
  auto topic = unsent_.begin();
  for (; topic != unsent_.end() && out.size() < limit; ++topic) {
    // A marked topic without an entry is skipped but still unmarked. With limit 2 and marks a, b,
    // c in iteration order, where b has no entry, a and c are returned and all three marks go.
    if (auto found = entries_.find(*topic); found != entries_.end()) out.push_back(found->second);
  }
  unsent_.erase(unsent_.begin(), topic);
  // Lets callers check for marks without taking the lock.
  unsent_any_.store(!unsent_.empty(), std::memory_order_release);
  return out;
}

void RetainedTable::set_notify(Notify notify) {
  std::lock_guard lock(mutex_);
  notify_ = std::move(notify);
}

}  // namespace framlet
