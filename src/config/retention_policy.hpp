#pragma once
// The retention policy: the retention section of the configuration in force
// (a RetentionConfig), shared by reference count between the reload task that
// replaces it whole and the recorders, the sweeper and the handlers that read
// it. One RetentionConfig behind a reader-writer lock; each lock is held only
// while the value is copied in or out.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/model.hpp"

namespace framlet {

namespace detail {
// The cell behind a RetentionPolicy; nobody names it but the alias below.
class RetentionCell {
 public:
  explicit RetentionCell(RetentionConfig initial) : config_(std::move(initial)) {}

  // A copy of the settings in force.
  RetentionConfig get() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

  void replace(RetentionConfig next) {
    std::unique_lock lock(mutex_);
    config_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  RetentionConfig config_;
};
}  // namespace detail

// retention->get() copies the settings in force, retention->replace(next) puts
// new ones in their place.
using RetentionPolicy = std::shared_ptr<detail::RetentionCell>;

inline RetentionPolicy make_retention_policy(RetentionConfig initial) {
  return std::make_shared<detail::RetentionCell>(std::move(initial));
}

}  // namespace framlet
