#include "runtime/parking_spot.hpp"

namespace framlet {

namespace asio = boost::asio;

std::shared_ptr<ParkingSpot> ParkingSpot::create(const asio::any_io_executor& ex) {
  std::shared_ptr<ParkingSpot> spot(new ParkingSpot(ex));
  // The base is private: the conversion is spelled out where it is allowed.
  const std::shared_ptr<detail::Parking> parking(spot, static_cast<detail::Parking*>(spot.get()));
  detail::enrol(ex, parking);
  return spot;
}

void ParkingSpot::park(Handler handler) {
  if (auto slot = handler.get_cancellation_slot(); slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      // Not from inside the signal's emit: the resumed coroutine may end and
      // take the slot's handler with it.
      if (const auto self = weak.lock()) {
        asio::post(self->ex_, [weak] {
          if (const auto spot = weak.lock()) spot->resume(asio::error::operation_aborted);
        });
      }
    });
  }
  parked_.emplace(std::move(handler));
}

void ParkingSpot::resume(boost::system::error_code ec) {
  if (!parked_) return;
  Handler handler(std::move(*parked_));
  parked_.reset();
  handler.get_cancellation_slot().clear();
  std::move(handler)(ec);
}

void ParkingSpot::resume_later() {
  asio::post(ex_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->resume({});
  });
}

void ParkingSpot::abandon(asio::execution_context& ctx) {
  if (!parked_ || !detail::belongs_to(ex_, ctx)) return;
  // Destroyed last: the frame it owns may own this spot.
  std::optional<Handler> dropped;
  dropped.emplace(std::move(*parked_));
  parked_.reset();
  dropped->get_cancellation_slot().clear();
}

}  // namespace framlet
