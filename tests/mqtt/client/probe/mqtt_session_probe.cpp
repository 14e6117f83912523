// mqtt_session_probe PORT CLIENT_ID: runs the MQTT session against
// 127.0.0.1:PORT with one camera "main" until it is killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/client/client.hpp"
#include "runtime/runtime.hpp"

namespace {

// Never completes: it re-arms a one-hour timer forever, which keeps block_on running until the
// process is killed.
framlet::Awaitable<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace framlet;
  if (argc != 3) {
    std::fprintf(stderr, "usage: mqtt_session_probe PORT CLIENT_ID\n");
    return 2;
  }
  // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = Runtime::build();
  if (!runtime) return 1;
  // The second argument is both the client id and the service's first field, and "main" is the one
  // camera.
  auto info = std::make_shared<const ServiceInfo>(ServiceInfo{argv[2], {"main"}, 0});
  auto [tx, rx] = make_channel<IncomingRequest>(kIncomingRequestCapacity);
  // The port comes from atoi, so text that isn't a number gives port 0.
  auto started = start_mqtt((*runtime)->request_context().get_executor(),
                            BrokerAddress{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1]))}, argv[2],
                            std::nullopt, info, std::move(tx));
  (*runtime)->block_on(wait_forever());
  return 0;
}
