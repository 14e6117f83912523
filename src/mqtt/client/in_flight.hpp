#pragma once
// The QoS 1 publications given to the library that still await their PUBACK,
// held to a limit of our own: the library keeps whatever passes its own
// limit in an unbounded queue, and resends the unacknowledged ones itself
// after a reconnection, so they stay counted until acknowledged. Counted by
// packet id: an id acknowledged twice, or never counted (a QoS 0
// publication's), changes nothing. Module-private, for the event loop.
#include <cstddef>
#include <unordered_set>
#include <variant>

#include "mqtt/client/client.hpp"

namespace framlet::detail {

class InFlight {
 public:
  // Nothing in flight yet; at most `limit` may await their PUBACK at once.
  explicit InFlight(std::size_t limit) : limit_(limit) {}

  // Whether another QoS 1 publication may go to the library now.
  bool has_room() const { return awaiting_.size() < limit_; }
  // How many more QoS 1 publications may go to the library now.
  std::size_t room() const { return has_room() ? limit_ - awaiting_.size() : 0; }
  // Whether `command` may go to the library now: a QoS 1 publication only
  // while there is room, a QoS 0 one and the subscription always.
  bool admits(const SessionCommand& command) const {
    const auto* publication = std::get_if<Publication>(&command);
    return publication == nullptr || publication->qos == 0 || has_room();
  }
  // `publication` went to the library under packet id `mid`: counted until
  // acknowledged when it awaits a PUBACK.
  void sent(const Publication& publication, int mid) {
    if (publication.qos > 0) awaiting_.insert(mid);
  }
  // The PUBACK of packet id `mid` arrived.
  void acknowledged(int mid) { awaiting_.erase(mid); }

 private:
  std::size_t limit_;
  std::unordered_set<int> awaiting_;
};

}  // namespace framlet::detail
