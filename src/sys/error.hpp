#pragma once
// The error of the sys module, and the rule every module's errors follow:
// an operation whose failure a caller reports gives std::expected<T, E>,
// where E is the small error type of the module that made it (StoreError,
// ChildError, ConfigReadError, ...), with message() for its text and code()
// where the text reaches MQTT; never an int, a bare errno or an empty string,
// and never an exception across a module's boundary. A probe whose only
// answers are "there, and this is what it is" and "not there, or not
// reachable" may give an optional (sys::stat_path, Dir::stat): nobody asks
// it why. An error from the operating system keeps its errno, so callers can
// tell ENOENT from EACCES, and renders as "{strerror} (os error N)"
// (text::os_error_text).
#include <string>

namespace framlet::sys {

class Error {
 public:
  // A failed system call, with the errno it left.
  static Error os(int err) { return Error(Kind::Os, err); }
  // An entry the read does not take: read_file with SpecialFiles::Refuse met
  // one that is neither a regular file nor a directory; Dir::open_regular met
  // a link, a FIFO, a device or the like.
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
