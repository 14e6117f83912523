#include "storage/error.hpp"

#include "text/text.hpp"

namespace framlet {

std::string StoreError::message() const { return text::os_error_text(os_error_); }

}  // namespace framlet
