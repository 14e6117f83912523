#pragma once
// The storage module's error: an operating-system error, kept with its errno
// (load_index when a camera directory cannot be created, the file functions
// of files.hpp when a call fails). The sidecars have their own, in sidecar.hpp.
#include <string>

namespace framlet {

class StoreError {
 public:
  explicit StoreError(int os_error) : os_error_(os_error) {}
  int os_error() const { return os_error_; }
  // "Permission denied (os error 13)".
  std::string message() const;

  bool operator==(const StoreError&) const = default;

 private:
  int os_error_;
};

}  // namespace framlet
