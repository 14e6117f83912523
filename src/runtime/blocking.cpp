#include "runtime/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace framlet {

boost::asio::any_io_executor blocking_executor() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool().get_executor();
  // Only code driven outside a Runtime gets here; the pool lives until exit.
  static boost::asio::thread_pool fallback(2);
  return fallback.get_executor();
}

}  // namespace framlet
