#include "cli/shutdown_signal.hpp"

#include <csignal>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "cli/subcommands.hpp"
#include "logging/log.hpp"
#include "text/text.hpp"

namespace framlet {

namespace {

namespace asio = boost::asio;

struct Listener {
  explicit Listener(const asio::any_io_executor& ex) : signals(ex) {}
  asio::signal_set signals;
  boost::system::error_code term_error;
  boost::system::error_code int_error;
};

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return text::os_error_text(ec.value());
  return ec.message();
}

// The process's one listener, set up by the first wait. It is never destroyed:
// a signal_set's destructor gives its signals back their default action, and a
// SIGINT or SIGTERM that arrives during the shutdown, or after the runtime has
// stopped, must not end the process. It lives on the runtime's context, which
// lasts as long as the service (a bare io_context serves outside a runtime).
Listener& listener(const asio::any_io_executor& caller) {
  static Listener* const instance = [&caller] {
    Runtime* rt = Runtime::current();
    auto* l = new Listener(rt != nullptr ? asio::any_io_executor(rt->context().get_executor()) : caller);
    l->signals.add(SIGTERM, l->term_error);
    l->signals.add(SIGINT, l->int_error);
    if (l->term_error) LOG_WARN(kCliTarget, "could not listen for SIGTERM: " + error_text(l->term_error));
    if (l->int_error) LOG_WARN(kCliTarget, "could not listen for SIGINT: " + error_text(l->int_error));
    return l;
  }();
  return *instance;
}

}  // namespace

Awaitable<void> shutdown_signal() {
  Listener& l = listener(co_await asio::this_coro::executor);
  // With neither signal listened for this waits until cancelled: the signals
  // keep their default action and still end the process.
  auto [ec, number] = co_await l.signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return;  // the wait itself failed: nothing to wait for any more
  if (number == SIGTERM) {
    LOG_INFO(kCliTarget, "received SIGTERM");
  } else if (!l.term_error) {
    // Without SIGTERM, SIGINT is the only way to stop and needs no line.
    LOG_INFO(kCliTarget, "received SIGINT");
  }
}

}  // namespace framlet
