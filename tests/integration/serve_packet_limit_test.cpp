// The broker guards the service's packet limit: a publication far above it, on
// a request topic, is refused by a real mosquitto set as a broker of the
// service should be (max_packet_size), so the service never reads it into its
// memory (libmosquitto would, whole, before the service could refuse it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serve_fixture.hpp"

namespace framlet::test {
namespace {

// The peak resident set of `pid` in KiB (VmHWM), 0 when unreadable.
std::uint64_t peak_rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// MQTT's variable-length integer.
std::string remaining_length(std::size_t n) {
  std::string out;
  do {
    auto byte = static_cast<unsigned char>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
  return out;
}

std::string with_length(std::string_view s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + std::string(s);
}

// Connects as `client_id` (MQTT 3.1.1, clean session) and publishes at QoS 0
// a payload of `payload_bytes` on `topic`, as a careless or hostile client
// would, written on a plain socket so nothing on this side holds it back.
// Gives the payload bytes the socket took before the broker closed it (all of
// them when it never did).
std::size_t publish_raw(std::uint16_t port, const std::string& client_id, const std::string& topic,
                        std::size_t payload_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_all = [fd](std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // Level 4, clean session, keep-alive 60 s.
  const std::string connect_body = with_length("MQTT") + std::string("\x04\x02\x00\x3c", 4) + with_length(client_id);
  send_all("\x10" + remaining_length(connect_body.size()) + connect_body);
  char connack[4] = {};
  if (::recv(fd, connack, sizeof connack, MSG_WAITALL) != 4 || connack[0] != 0x20 || connack[3] != 0) {
    ::close(fd);
    throw std::runtime_error("no CONNACK");
  }
  const std::string head = with_length(topic);
  send_all("\x30" + remaining_length(head.size() + payload_bytes) + head);
  const std::string chunk(1 << 16, 'x');
  std::size_t sent = 0;
  while (sent < payload_bytes) {
    const std::size_t n = send_all(std::string_view(chunk).substr(0, std::min(chunk.size(), payload_bytes - sent)));
    sent += n;
    if (n == 0) break;
  }
  ::close(fd);
  return sent;
}

class ServePacketLimit : public ServeTest {};

TEST_F(ServePacketLimit, APublicationAboveTheLimitIsRefusedAtTheBroker) {
  write_config();
  auto serve = start();
  ASSERT_TRUE(serve->wait_running()) << serve->out();
  ASSERT_TRUE(wait_online()) << serve->out();
  const std::uint64_t peak_before = peak_rss_kib(serve->pid());
  ASSERT_GT(peak_before, 0u);

  constexpr std::size_t kPayload = std::size_t{64} << 20;
  const std::size_t sent = publish_raw(broker_.port(), "big-publisher", "framlet/main/v1/request/big", kPayload);
  // The broker read the packet's header and closed the connection.
  EXPECT_LT(sent, kPayload);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (broker_.log().find("Client big-publisher disconnected due to oversize packet.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(broker_.log().find("Client big-publisher disconnected due to oversize packet."), std::string::npos);

  // The service answers as before, never saw the publication, and holds no
  // more memory than a moment's noise.
  TestClient client(broker_.port(), "tester");
  client.subscribe("framlet/+/v1/reply/+");
  EXPECT_EQ(request(client, "main", "q1", R"({"command":"status"})")["ok"], true);
  EXPECT_EQ(find_line(serve->lines(), "dropping message"), std::string::npos) << serve->out();
  EXPECT_LT(peak_rss_kib(serve->pid()), peak_before + 16 * 1024);

  serve->signal(SIGTERM);
  EXPECT_EQ(serve->wait_exit(), 0);
}

}  // namespace
}  // namespace framlet::test
