#pragma once
// One parked coroutine and the way to wake it, for a loop that keeps several
// persistent operations pending at once (a socket wait, a timer, a
// notification) and suspends in one place until any of them has completed:
// the completions resume it directly, and nothing is cancelled and collected
// on every turn, as a wait for the first of several operations would do.
//
// resume() runs the parked coroutine inside the call, up to its next
// suspension: a completion handler on the coroutine's own executor goes on
// with the coroutine in its turn instead of posting a turn of its own.
// resume_later() is for callers that must not have the coroutine run inside
// them. A cancellation of the parked wait (its task's) resumes it with
// operation_aborted, posted, never from inside the signal's emit.
//
// The parked coroutine's frame usually owns the spot: a cycle that no
// completion breaks once the context stops. So the spot enrols with its
// context like every parking primitive of the runtime, and the context's end
// destroys a coroutine still parked, and with it whatever its frame owns.
//
// Every call is made on the executor the spot was created for (a strand or a
// single-threaded context); only the context's end comes from elsewhere.
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/waiting.hpp"

namespace framlet {

class ParkingSpot final : public std::enable_shared_from_this<ParkingSpot>, private detail::Parking {
 public:
  // A spot for a coroutine that runs on `ex`, enrolled with its context. Never fails.
  static std::shared_ptr<ParkingSpot> create(const boost::asio::any_io_executor& ex);

  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // Parks the caller until resume: void(error_code), with what resume passes,
  // or operation_aborted when the wait is cancelled. One caller at a time.
  template <class Token>
  auto async_park(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(Handler(std::move(handler))); }, token);
  }

  // Runs the parked coroutine now, up to its next suspension; nothing when
  // none is parked. The coroutine may end meanwhile and take the spot and its
  // owner with it: the caller holds whatever it touches afterwards.
  void resume(boost::system::error_code ec = {});
  // resume() in a later turn of the executor; nothing then once the spot is
  // gone or when none is parked.
  void resume_later();

  // Whether a coroutine is parked.
  bool parked() const { return parked_.has_value(); }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit ParkingSpot(const boost::asio::any_io_executor& ex) : ex_(ex) {}
  void park(Handler handler);
  void abandon(boost::asio::execution_context& ctx) override;

  boost::asio::any_io_executor ex_;
  std::optional<Handler> parked_;
};

}  // namespace framlet
