#pragma once
// The error of the sys module, and the rule every module's errors follow:
// a fallible operation gives std::expected<T, E>, where E is the small error
// type of the module that made it (StoreError, ChildError, ConfigReadError,
// ...), with message() for its text and code() where the text reaches MQTT.
// Never an int, a bare errno, an empty string or an optional standing for a
// failure, and never an exception across a module's boundary. An error from
// the operating system keeps its errno, so callers can tell ENOENT from
// EACCES, and renders as "{strerror} (os error N)" (text::os_error_text).
#include <string>

namespace framlet::sys {

class Error {
 public:
  // A failed system call, with the errno it left.
  static Error os(int err) { return Error(err); }
  // read_file refused an entry that is neither a regular file nor a directory.
  static Error not_a_file() { return Error(0); }

  bool is_not_a_file() const { return os_error_ == 0; }
  // The errno; 0 for not_a_file.
  int os_error() const { return os_error_; }
  // "No such file or directory (os error 2)"; "not a regular file or directory".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(int os_error) : os_error_(os_error) {}
  int os_error_;
};

}  // namespace framlet::sys
