// A coroutine suspended on one of the primitives owns its frame, and the frame
// owns the primitive: the context's destruction must still destroy the frame
// (and with it whatever the coroutine holds), as it does for its own pending
// operations. The sanitizer build also reports the frame as a leak otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Held = std::shared_ptr<int>;

Awaitable<void> receiving(Held) {
  auto [tx, rx] = make_channel<int>(1);
  co_await rx.receive();
}
Awaitable<void> sending(Held) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  co_await tx.send(2);
}
Awaitable<void> waiting_with_deadline(Held) {
  Notify n;
  co_await n.wait_for(1h);
}
Awaitable<void> awaiting_reply(Held) {
  auto [tx, rx] = make_oneshot<int>();
  co_await rx.receive();
}
Awaitable<void> locking(Held) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  co_await mutex.lock();
}
Awaitable<void> joining(Held) {
  auto never = Task::spawn(co_await asio::this_coro::executor, "never", []() -> Awaitable<void> {
    Notify n;
    co_await n.wait();
  });
  co_await never.join();
}

TEST(Teardown, ContextDestructionDestroysFramesSuspendedOnThePrimitives) {
  struct Case {
    const char* name;
    Awaitable<void> (*body)(Held);
  };
  const Case cases[] = {
      {"channel receive", receiving},     {"channel send", sending}, {"notify with deadline", waiting_with_deadline},
      {"oneshot receive", awaiting_reply}, {"async mutex lock", locking}, {"task join", joining},
  };
  for (const auto& c : cases) {
    std::weak_ptr<int> held;
    {
      asio::io_context ioc;
      auto token = std::make_shared<int>(0);
      held = token;
      asio::co_spawn(asio::make_strand(ioc), c.body(std::move(token)), asio::detached);
      for (int i = 0; i < 10; ++i) ioc.poll();  // until everything waits
      EXPECT_FALSE(held.expired()) << c.name << ": still waiting";
    }
    EXPECT_TRUE(held.expired()) << c.name;
  }
}

}  // namespace
}  // namespace framlet
