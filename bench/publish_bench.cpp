// 10,000 QoS 1 publications through a real mosquitto: sent with `publish` by
// the service's session, and beside it the same count sent by a bare
// libmosquitto client running its own network thread. Both send in windows of
// 50 (below the session's queue of 64, which drops instead of waiting) and
// wait until a subscriber has received the whole window, so each round times
// the same path: publisher, broker, subscriber. Rounds alternate between the
// two sides; the fastest and the median of each are printed.
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../tests/support/broker.hpp"
#include "mqtt/client/client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace framlet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCount = 10'000;
constexpr int kWindow = 50;
constexpr int kRounds = 7;
const std::string kPayload(200, 'p');

// Sends kCount messages in windows, each through `send`, waiting for the
// subscriber to hold `received_before + sent` messages after every window.
template <class Send>
double timed_round(test::TestClient& subscriber, Send send) {
  subscriber.clear();
  const auto start = Clock::now();
  for (int sent = 0; sent < kCount;) {
    const int window = std::min(kWindow, kCount - sent);
    for (int i = 0; i < window; ++i) send(sent + i);
    sent += window;
    const auto target = static_cast<std::size_t>(sent);
    if (!subscriber.wait_for([&](const std::vector<test::Message>& all) { return all.size() >= target; }, 30s))
      throw std::runtime_error("publications were lost");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct BareClient {
  mosquitto* mosq = nullptr;
  explicit BareClient(std::uint16_t port) {
    mosq = ::mosquitto_new("bench-bare", true, nullptr);
    ::mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    ::mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, kMaxInflight);
    if (::mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || ::mosquitto_loop_start(mosq) != 0)
      throw std::runtime_error("bare client cannot connect");
  }
  ~BareClient() {
    ::mosquitto_disconnect(mosq);
    ::mosquitto_loop_stop(mosq, false);
    ::mosquitto_destroy(mosq);
  }
};

void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%-28s fastest %8.1f ms (%7.0f msg/s)  median %8.1f ms (%7.0f msg/s)  %zu rounds\n", name, ms.front(),
              kCount / ms.front() * 1000, median, kCount / median * 1000, ms.size());
}

}  // namespace

int main() {
  test::BrokerOptions options;
  options.log_packets = false;
  test::Broker broker(options);
  test::TestClient subscriber(broker.port());
  subscriber.subscribe("bench/#");

  auto runtime = std::move(Runtime::build().value());
  auto info = std::make_shared<const ServiceInfo>(ServiceInfo{"bench-session", {"main"}, 0});
  auto [tx, rx] = make_channel<IncomingRequest>(kIncomingRequestCapacity);
  auto session = start_mqtt(runtime->context().get_executor(), BrokerAddress{"127.0.0.1", broker.port()},
                            "bench-session", std::nullopt, info, std::move(tx));
  // Connected once the announcement's status has gone through the broker.
  test::TestClient status(broker.port());
  status.subscribe(std::string(kServiceStatusTopic));
  if (status.wait_on(std::string(kServiceStatusTopic)).empty()) throw std::runtime_error("the session did not connect");

  BareClient bare(broker.port());
  std::vector<double> ours, baseline;
  for (int round = 0; round <= kRounds; ++round) {
    const double a = timed_round(subscriber, [&](int i) {
      publish(session.client, Publication{"bench/session/" + std::to_string(i % 8), kPayload, false, 1});
    });
    const double b = timed_round(subscriber, [&](int i) {
      const std::string topic = "bench/bare/" + std::to_string(i % 8);
      ::mosquitto_publish(bare.mosq, nullptr, topic.c_str(), static_cast<int>(kPayload.size()), kPayload.data(), 1,
                          false);
    });
    if (round == 0) continue;  // warm-up
    ours.push_back(a);
    baseline.push_back(b);
  }
  std::printf("%d QoS 1 publications of %zu bytes, windows of %d, through mosquitto on 127.0.0.1\n", kCount,
              kPayload.size(), kWindow);
  print("publish (session pump)", ours);
  print("bare libmosquitto thread", baseline);
  return 0;
}
