#pragma once
// The live retention settings: one RetentionConfig behind a reader-writer lock,
// shared by reference count and replaced whole when the configuration is reloaded.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/model.hpp"

namespace framlet {

class RetentionSettings {
 public:
  explicit RetentionSettings(RetentionConfig initial) : config_(std::move(initial)) {}

  // A copy of the settings in force; the read lock is held only for the copy.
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

using RetentionPolicy = std::shared_ptr<RetentionSettings>;

inline RetentionPolicy make_retention_policy(RetentionConfig initial) {
  return std::make_shared<RetentionSettings>(std::move(initial));
}

}  // namespace framlet
