#pragma once
// The storage module's error: an operating-system error, kept with its errno
// (load_index when a camera directory cannot be created or is not one, the
// file functions of files.hpp when a call fails), and, where the message must
// say which entry of the store failed, that entry's path. The sidecars have
// their own, in sidecar.hpp.
#include <string>

namespace framlet {

class StoreError {
 public:
  explicit StoreError(int os_error) : os_error_(os_error) {}
  // The error of the entry `path` (as text): named in the message.
  static StoreError at(std::string path, int os_error);

  int os_error() const { return os_error_; }
  // "Permission denied (os error 13)"; with a path, "{path}: Permission
  // denied (os error 13)", or "{path} is a symbolic link" for ELOOP.
  std::string message() const;

  bool operator==(const StoreError&) const = default;

 private:
  int os_error_;
  std::string path_;
};

}  // namespace framlet
