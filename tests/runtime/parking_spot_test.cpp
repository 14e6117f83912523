// The parking spot: a resume runs the parked coroutine inside the call (a
// later resume in a later turn), a cancellation ends the park without running
// it inside the emit, and the context's end destroys a coroutine still parked
// whose frame owns the spot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/parking_spot.hpp"
#include "runtime/runtime.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using Steps = std::vector<std::string>;

// Starts a coroutine on `ioc` that parks on `spot` and records how it was woken.
template <class Token>
void spawn_parked(asio::io_context& ioc, ParkingSpot& spot, Steps& steps, Token token) {
  asio::co_spawn(
      ioc,
      [&]() -> Awaitable<void> {
        const auto [ec] = co_await spot.async_park(asio::as_tuple(asio::use_awaitable));
        steps.push_back("woken: " + ec.message());
      },
      std::move(token));
}

// What happens, in order, when a handler of the context wakes a parked
// coroutine with resume (or resume_later) and then goes on.
Steps wake_from_a_handler(bool later) {
  asio::io_context ioc;
  const auto spot = ParkingSpot::create(ioc.get_executor());
  Steps steps;
  spawn_parked(ioc, *spot, steps, asio::detached);
  asio::post(ioc, [&] {
    steps.push_back(spot->parked() ? "parked" : "not parked");
    if (later) {
      spot->resume_later();
    } else {
      spot->resume(asio::error::timed_out);
      spot->resume();  // none parked any more: nothing
    }
    steps.push_back("handler goes on");
  });
  ioc.run();
  return steps;
}

TEST(ParkingSpot, ResumeRunsTheCoroutineInsideTheCallAndResumeLaterInALaterTurn) {
  EXPECT_EQ(wake_from_a_handler(false), (Steps{"parked", "woken: Connection timed out", "handler goes on"}));
  EXPECT_EQ(wake_from_a_handler(true), (Steps{"parked", "handler goes on", "woken: Success"}));
}

TEST(ParkingSpot, CancellationEndsTheParkWithOperationAbortedAfterTheEmit) {
  asio::io_context ioc;
  const auto spot = ParkingSpot::create(ioc.get_executor());
  asio::cancellation_signal signal;
  Steps steps;
  spawn_parked(ioc, *spot, steps, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::post(ioc, [&] {
    signal.emit(asio::cancellation_type::terminal);
    steps.push_back("emitted");
  });
  ioc.run();
  EXPECT_EQ(steps, (Steps{"emitted", "woken: Operation canceled"}));
  EXPECT_FALSE(spot->parked());
}

TEST(ParkingSpot, TheContextsEndDestroysACoroutineStillParked) {
  std::weak_ptr<ParkingSpot> watched;
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> Awaitable<void> {
          const auto spot = ParkingSpot::create(co_await asio::this_coro::executor);
          watched = spot;
          co_await spot->async_park(asio::use_awaitable);
          ADD_FAILURE() << "never resumed";
        },
        asio::detached);
    ioc.poll();  // the coroutine parks; run() would wait for it forever
    ASSERT_FALSE(watched.expired()) << "held by the parked frame";
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace framlet
