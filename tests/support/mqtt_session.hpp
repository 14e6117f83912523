#pragma once
// One MQTT session as the service runs it, for the tests that drive it
// against a broker: a real Runtime with the session's pump on its request
// executor, the channel of incoming requests the test reads, and a capture of
// the session's log lines. The runtime goes last, destroying what still runs.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "units/units.hpp"
#include "run_async.hpp"

namespace framlet::test {

// The session's log lines of a connection made and of one that failed.
inline constexpr std::string_view kConnected = "connected to MQTT broker";
inline constexpr std::string_view kConnectionError = "MQTT connection error: ";

// A client id no other session of any test process has.
inline std::string unique_id(std::string_view what) {
  static std::atomic<int> next{0};
  return fmt::format("framlet-{}-{}-{}", what, ::getpid(), next.fetch_add(1));
}

class MqttSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime = make_runtime();
  std::string client_id = unique_id("session");
  std::shared_ptr<const ServiceInfo> info =
      std::make_shared<const ServiceInfo>(ServiceInfo{client_id, {"main", "aux"}, wall_clock_ms()});
  Receiver<IncomingRequest> incoming{make_channel<IncomingRequest>(1).second};
  std::optional<StartedMqtt> session;
  logging::testing::Capture capture{"framlet::mqtt::client=debug"};

  // Starts the session against 127.0.0.1:`port`; its requests go into `incoming`.
  void start(std::uint16_t port, std::optional<Credentials> credentials = std::nullopt,
             std::size_t requests_capacity = kIncomingRequestCapacity) {
    auto [tx, rx] = make_channel<IncomingRequest>(requests_capacity);
    incoming = std::move(rx);
    session.emplace(start_mqtt(runtime->request_context().get_executor(), BrokerAddress{"127.0.0.1", port},
                               client_id, std::move(credentials), info, std::move(tx)));
  }

  const MqttClient& client() const { return session->client; }

  std::size_t count(std::string_view needle) const { return capture.matching(needle).size(); }
};

}  // namespace framlet::test
