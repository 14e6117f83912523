#include "app/dispatch.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/task.hpp"
#include "service/handler.hpp"

namespace framlet {

Awaitable<void> dispatch_requests(Receiver<IncomingRequest> requests, MqttClient client,
                                  std::shared_ptr<const ServiceState> state) {
  const boost::asio::any_io_executor ex = base_executor(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::optional<ReplyRoom> room = co_await reserve_reply_room(client);
    if (!room) break;  // the session is gone: nothing taken now could be answered
    std::optional<IncomingRequest> request = co_await requests.receive();
    if (!request) break;
    std::string name = "request " + request->request_id;
    // Detached: the handle is dropped at once and the task runs on by itself.
    (void)Task::spawn(ex, std::move(name),
                      handle_request(std::move(*request), state, client, std::move(*room)));
  }
}

}  // namespace framlet
