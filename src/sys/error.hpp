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
  static Error os(int err) { return Error(Kind::Os, err); }
  // read_file refused an entry that is neither a regular file nor a directory.
  static Error not_a_file() { return Error(Kind::NotAFile, 0); }
  // read_file stopped at its limit: the file holds more than it may read.
  static Error too_large() { return Error(Kind::TooLarge, 0); }

  bool is_not_a_file() const { return kind_ == Kind::NotAFile; }
  bool is_too_large() const { return kind_ == Kind::TooLarge; }
  // The errno; 0 for not_a_file and too_large.
  int os_error() const { return os_error_; }
  // "No such file or directory (os error 2)"; "not a regular file or
  // directory"; "larger than the read's limit".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  enum class Kind { Os, NotAFile, TooLarge };
  Error(Kind kind, int os_error) : kind_(kind), os_error_(os_error) {}
  Kind kind_;
  int os_error_;
};

}  // namespace framlet::sys
