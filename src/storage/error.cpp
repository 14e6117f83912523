/*
 * Builds storage errors and writes their text from the errno, named after the entry's path when
 * one is set.
 */
#include "storage/error.hpp"

#include <cerrno>
#include <utility>

#include "text/text.hpp"

namespace framlet {

// Sets the path after construction; the message then names it.
StoreError StoreError::at(std::string path, int os_error) {
  StoreError error(os_error);
  error.path_ = std::move(path);
  return error;
}

std::string StoreError::message() const {
  if (path_.empty()) return text::os_error_text(os_error_);
  if (os_error_ == ELOOP) return path_ + " is a symbolic link";
  return path_ + ": " + text::os_error_text(os_error_);
}

}  // namespace framlet
