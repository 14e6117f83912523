/*
 * Runs a mosquitto broker as a child process for tests and offers a libmosquitto client that talks
 * to it. Broker's constructor picks a port, writes the optional password file and the
 * configuration into its temporary directory, then start() forks mosquitto and polls the port
 * until it accepts connections. stop() signals and reaps the child, so start() can later run it
 * again on the same port. TestClient hands `this` to libmosquitto as user data. Its callbacks run
 * on the library's network thread, record CONNACK codes, acknowledged message ids and received
 * messages under one mutex, and wake the waiting test thread through one condition variable.
 */
#include "broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace framlet::test {
namespace {

using namespace std::chrono_literals;

// Returns the first executable path found; the bare name is left for execvp in start() to look up
// on PATH.
std::string mosquitto_program() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "mosquitto";
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits for the child to end, at most `limit`; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which also counts as reaped.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void ensure_lib() {
  static std::once_flag once;
  // mosquitto_lib_init runs once per process, however many clients are built and from whichever
  // thread comes first.
  std::call_once(once, [] { ::mosquitto_lib_init(); });
}

// The PID plus a per-process counter keeps ids apart across test processes and clients, e.g.
// "test-client-4242-0" then "test-client-4242-1".
std::string unique_client_id() {
  static std::atomic<int> next{0};
  return fmt::format("test-client-{}-{}", ::getpid(), next.fetch_add(1));
}

}  // namespace

// Binds port 0 so the kernel picks a free port, reads it back with getsockname and closes the
// socket; nothing holds the port after return.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  // dir_ is declared after options_ and so is built before this body runs, which gives the files
  // below a directory.
  port_ = options_.port != 0 ? options_.port : free_port();
  if (options_.login) {
    const auto [user, password] = *options_.login;
    // run() uses execve, which does not search PATH, hence the full path; -c creates the file and
    // -b takes the password from the arguments.
    const auto made = run({"/usr/bin/mosquitto_passwd", "-b", "-c", (dir_ / "passwords").string(), user, password});
    if (made.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + made.err);
  }
  // The password file has to exist first, since the configuration names it.
  write_config();
  start();
}

Broker::~Broker() { stop(); }

void Broker::write_config() {
  std::string conf = fmt::format("listener {} 127.0.0.1\n", port_);
  if (options_.persistence) {
    // The trailing slash makes the location a directory inside dir_.
    conf += fmt::format("persistence true\npersistence_location {}/\n", dir_.path().string());
  } else {
    conf += "persistence false\n";
  }
  conf += "set_tcp_nodelay true\n";
  if (options_.deep_queues) conf += "max_queued_messages 100000\nmax_inflight_messages 0\n";
  if (options_.max_packet_bytes > 0) conf += fmt::format("max_packet_size {}\n", options_.max_packet_bytes);
  conf += fmt::format("log_dest file {}\n", (dir_ / "broker.log").string());
  conf += options_.log_packets ? "log_type all\n" : "log_type error\nlog_type warning\n";
  conf += "connection_messages true\nlog_timestamp false\n";
  if (options_.login) {
    conf += "allow_anonymous false\n";
    conf += fmt::format("password_file {}\n", (dir_ / "passwords").string());
  } else {
    conf += "allow_anonymous true\n";
  }
  // As root the broker would change to the mosquitto user, which cannot
  // write into our temporary directory.
  if (::geteuid() == 0) conf += "user root\n";
  write_file(dir_ / "mosquitto.conf", conf);
}

void Broker::start() {
  // A running child makes this a no-op, so calling start() twice still starts only one broker.
  if (pid_ > 0) return;
  // The paths are built before fork, so the child only opens, duplicates descriptors and execs.
  const std::string program = mosquitto_program();
  const std::string conf = (dir_ / "mosquitto.conf").string();
  const std::string out = (dir_ / "broker.out").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Append mode keeps the output of every start in one broker.out across restarts; if the open
    // fails, the child keeps the parent's stdout and stderr.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // After a failed exec, the exit status 127 is an early exit that the loop below notices.
    const char* argv[] = {program.c_str(), "-c", conf.c_str(), nullptr};
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  pid_ = pid;
  // The child gets 10 s to open its port, checked every 10 ms.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!port_accepts(port_)) {
    int status = 0;
    // A reaped child has exited before listening. Its output and log go into the exception, and
    // pid_ is cleared so that stop() and the destructor leave it alone.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + read_file(dir_ / "broker.out") + log());
    }
    if (std::chrono::steady_clock::now() >= until) {
      // Kills and reaps the child that never listened before reporting.
      stop();
      throw std::runtime_error("mosquitto did not open its port: " + log());
    }
    std::this_thread::sleep_for(10ms);
  }
}

void Broker::stop() {
  // Nothing is done when no child runs, so stop() after stop(), and the destructor after stop(),
  // are harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets 5 s; only a child still unreaped then gets SIGKILL and another 5 s.
  if (!reap_within(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, 5s);
  }
  // Cleared even if the second wait timed out.
  pid_ = -1;
}

std::string Broker::log() const { return read_file(dir_ / "broker.log"); }

TestClient::TestClient(std::uint16_t port, std::string client_id) {
  ensure_lib();
  if (client_id.empty()) client_id = unique_client_id();
  // A clean session is requested, and `this` becomes the user data that every static callback
  // casts back.
  mosq_ = ::mosquitto_new(client_id.c_str(), true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  ::mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  ::mosquitto_connect_callback_set(mosq_, &TestClient::on_connect);
  ::mosquitto_subscribe_callback_set(mosq_, &TestClient::on_subscribe);
  ::mosquitto_publish_callback_set(mosq_, &TestClient::on_publish);
  ::mosquitto_message_callback_set(mosq_, &TestClient::on_message);
  // The connection starts before the network thread; if either step fails, the handle is destroyed
  // before throwing.
  if (::mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      ::mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    ::mosquitto_destroy(mosq_);
    throw std::runtime_error(fmt::format("test client cannot connect to port {}", port));
  }
  std::unique_lock lock(mutex_);
  // Waits up to 10 s for on_connect, and a nonzero code is a refusal. The lock is dropped first so
  // a callback waiting for mutex_ cannot hold up loop_stop.
  if (!changed_.wait_for(lock, 10s, [&] { return connack_.has_value(); }) || *connack_ != 0) {
    lock.unlock();
    ::mosquitto_disconnect(mosq_);
    ::mosquitto_loop_stop(mosq_, true);
    ::mosquitto_destroy(mosq_);
    throw std::runtime_error("test client was not accepted");
  }
}

// Disconnects, waits for the network thread to end, then frees the handle, in that order.
TestClient::~TestClient() {
  ::mosquitto_disconnect(mosq_);
  ::mosquitto_loop_stop(mosq_, false);
  ::mosquitto_destroy(mosq_);
}

void TestClient::on_connect(mosquitto*, void* self, int rc) {
  auto& c = *static_cast<TestClient*>(self);
  std::lock_guard lock(c.mutex_);
  c.connack_ = rc;
  c.changed_.notify_all();
}

// SUBACK ids go into the same acked_ list as publish ids, so wait_ack serves both.
void TestClient::on_subscribe(mosquitto*, void* self, int mid, int, const int*) { on_publish(nullptr, self, mid); }

void TestClient::on_publish(mosquitto*, void* self, int mid) {
  auto& c = *static_cast<TestClient*>(self);
  std::lock_guard lock(c.mutex_);
  // acked_ only grows; an id stays in it until the client is destroyed.
  c.acked_.push_back(mid);
  c.changed_.notify_all();
}

void TestClient::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto& c = *static_cast<TestClient*>(self);
  // Topic and payload are copied into a Message, so nothing points into the library's message
  // after the callback returns.
  Message msg{m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
              m->retain};
  std::lock_guard lock(c.mutex_);
  c.messages_.push_back(std::move(msg));
  c.changed_.notify_all();
}

void TestClient::wait_ack(int mid, const char* what) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so an acknowledgement that arrived before this call
  // is still found.
  if (!changed_.wait_for(lock, 10s, [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }))
    throw std::runtime_error(std::string("no acknowledgement of ") + what);
}

void TestClient::subscribe(const std::string& filter, int qos) {
  int mid = 0;
  if (::mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("subscribe failed");
  wait_ack(mid, "a subscription");
}

void TestClient::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  int mid = 0;
  if (::mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain) !=
      MOSQ_ERR_SUCCESS)
    throw std::runtime_error("publish failed");
  wait_ack(mid, "a publication");
}

std::vector<Message> TestClient::messages() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller may read it while the network thread adds
  // more.
  return messages_;
}

bool TestClient::wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Runs `done` under mutex_ each time a callback notifies, so `done` must not call back into this
  // client.
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

std::vector<Message> TestClient::wait_on(const std::string& topic, std::size_t count,
                                         std::chrono::milliseconds limit) const {
  auto on_topic = [&](const std::vector<Message>& all) {
    std::vector<Message> out;
    for (const auto& m : all)
      if (m.topic == topic) out.push_back(m);
    return out;
  };
  // The result is ignored: after `limit`, the matches found so far are returned, possibly fewer
  // than count. Example: topic "a" with count 2 and messages a, b, a gives two matches and ends
  // the wait.
  wait_for([&](const std::vector<Message>& all) { return on_topic(all).size() >= count; }, limit);
  return on_topic(messages());
}

void TestClient::clear() {
  std::lock_guard lock(mutex_);
  // Only received messages are cleared; acknowledged ids stay.
  messages_.clear();
}

}  // namespace framlet::test
