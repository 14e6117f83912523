#include "mqtt/client/client.hpp"

namespace framlet {

void RetainedTable::put(Publication publication) {
  std::string topic = publication.topic;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(topic), std::move(publication));
}

std::vector<Publication> RetainedTable::put_and_collect(Publication publication) {
  std::string topic = publication.topic;
  std::vector<Publication> out;
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(topic), std::move(publication));
  out.reserve(entries_.size());
  for (const auto& [_, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<Publication> RetainedTable::collect() const {
  std::vector<Publication> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (const auto& [_, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<Publication> collect_retained(const RetainedTable& table) { return table.collect(); }

}  // namespace framlet
