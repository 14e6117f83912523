/*
 * Listens on a kernel-chosen loopback port and starts the accept thread, which hands each accepted
 * socket to serve_ in turn.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace framlet::test {

bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // poll's timeout is in milliseconds; errors and timeouts both give false.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

LoopbackServer::LoopbackServer(Serve serve, int receive_buffer) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set on the listener before listen, so accepted sockets inherit it.
  if (receive_buffer > 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

LoopbackServer::~LoopbackServer() {
  thread_.request_stop();
  // Assigning an empty jthread requests stop and joins, so the thread has ended before the
  // descriptors close.
  thread_ = {};
  ::close(listen_fd_);
  for (const int fd : connections_) ::close(fd);
}

void LoopbackServer::accept_loop(const std::stop_token& stop) {
  using namespace std::chrono_literals;
  while (!stop.stop_requested()) {
    // Polling 20 ms at a time lets a stop request end an idle loop promptly.
    if (!readable_within(listen_fd_, 20ms)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.push_back(fd);
    ++accepted_;
    // serve_ runs on this thread, so the next connection is accepted only after it returns.
    serve_(fd, stop);
  }
}

}  // namespace framlet::test
