/*
 * Gives fixed wording for the two non-system kinds and the errno's text for every other error.
 */
#include "sys/error.hpp"

#include "text/text.hpp"

namespace framlet::sys {

std::string Error::message() const {
  if (is_not_a_file()) return "not a regular file or directory";
  if (is_too_large()) return "larger than the read's limit";
  return text::os_error_text(os_error_);
}

}  // namespace framlet::sys
