// Many threads, many tasks, cancellations in the middle of hand-overs. Quick in
// the normal build; scripts/tsan.sh runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../support/run_async.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"

namespace framlet {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ChannelError::Kind;
using test::Harness;

// Thread count the harness runs its io_context on in the multi-threaded tests below.
constexpr int kThreads = 8;

// Runs `start(token)` with a cancellation signalled after `delay` unless the
// operation has ended by then; gives the operation's results as a tuple.
template <class Result, class Start>
Awaitable<Result> cancel_after(std::chrono::microseconds delay, Start start) {
  // Both are shared so the timer's handler, which holds copies, stays valid if it runs after this
  // frame has ended.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // The timer's handler runs on the coroutine's strand, as the emit must.
  timer.async_wait([signal, ended](boost::system::error_code ec) {
    // A timer that had already expired can still deliver success after cancel(); ended stops that
    // late handler from emitting into a slot whose operation is over.
    if (!ec && !*ended) signal->emit(asio::cancellation_type::terminal);
  });
  // as_tuple turns the error into a value, so a cancelled operation gives operation_aborted in the
  // tuple instead of throwing.
  Result result = co_await start(asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  *ended = true;
  timer.cancel();
  co_return result;
}

// Sends first..first+count-1 in order, choosing a path by v % 3: 1 always awaits send; 0 and 2 try
// try_send first; if full, 0 awaits send and 2 loops on a send cancelled after 20us until one
// completes. For example v = 50'002 on a full channel goes through the cancellable loop.
Awaitable<void> produce(Sender<int> tx, int first, int count, std::atomic<int>& cancelled_sends) {
  for (int v = first; v < first + count; ++v) {
    if (v % 3 == 1) {
      EXPECT_TRUE(co_await tx.send(v));
      continue;
    }
    // try_send gets a separate variable, leaving v for the send paths below.
    int item = v;
    if (tx.try_send(item)) continue;
    if (v % 3 == 0) {
      EXPECT_TRUE(co_await tx.send(v));
      continue;
    }
    // A send that is cancelled puts nothing in: send the same item again.
    for (;;) {
      auto [ec] = co_await cancel_after<std::tuple<boost::system::error_code>>(
          20us, [&](auto token) { return tx.async_send(v, std::move(token)); });
      if (!ec) break;
      EXPECT_EQ(ec, asio::error::operation_aborted);
      ++cancelled_sends;
    }
  }
}

// Rotates three receive paths by turn % 3: try_receive falling back to receive, plain receive, and
// a receive cancelled after 20us. A cancelled receive yields no value and the loop just takes
// another turn, so nothing is lost; a nullopt from receive ends the consumer.
Awaitable<void> consume(Receiver<int> rx, std::vector<int>& got, std::atomic<int>& cancelled_receives) {
  for (unsigned turn = 0;; ++turn) {
    std::optional<int> item;
    if (turn % 3 == 0) {
      auto taken = rx.try_receive();
      if (taken) {
        got.push_back(*taken);
        continue;
      }
      item = co_await rx.receive();
    } else if (turn % 3 == 1) {
      item = co_await rx.receive();
    } else {
      auto [ec, value] = co_await cancel_after<std::tuple<boost::system::error_code, std::optional<int>>>(
          20us, [&](auto token) { return rx.async_receive(std::move(token)); });
      if (ec) {
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_EQ(value, std::nullopt);
        ++cancelled_receives;
        continue;
      }
      item = value;
    }
    if (!item) co_return;  // closed and drained
    got.push_back(*item);
  }
}

TEST(Stress, ChannelDeliversEveryItemExactlyOnceInOrderPerProducer) {
  // 200'000 items through a 64-slot channel keep senders blocked often enough for the cancellable
  // paths to be exercised.
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 50'000;
  Harness h;
  std::atomic<int> cancelled_sends = 0, cancelled_receives = 0;
  std::vector<std::vector<int>> got(kConsumers);
  {
    auto [tx, rx] = make_channel<int>(64);
    for (int p = 0; p < kProducers; ++p) {
      // The handle is not kept; each producer holds its own Sender copy in its frame.
      Task::spawn(h.ioc.get_executor(), "producer", produce(tx, p * kPerProducer, kPerProducer, cancelled_sends));
    }
    for (int c = 0; c < kConsumers; ++c) {
      Task::spawn(h.ioc.get_executor(), "consumer", consume(rx, got[c], cancelled_receives));
    }
  }  // the producers hold the only senders now: the channel closes when they end
  ASSERT_TRUE(h.run(kThreads, 120s));

  std::vector<int> all;
  for (const auto& items : got) {
    // Each consumer sees a subsequence of the channel's order, so every
    // producer's items arrive at it in the order they were sent.
    std::vector<int> last(kProducers, -1);
    for (int v : items) {
      // v / kPerProducer names the producer: 123'456 / 50'000 = 2, so the value must exceed the
      // last one seen from producer 2.
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), items.begin(), items.end());
  }
  // After sorting, all[i] == i for every i only if each of the 200'000 values arrived exactly
  // once.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) {
    if (all[i] != i) {
      ADD_FAILURE() << "item " << i << " missing or duplicated";
      break;
    }
  }
  // Timing decides these counts, so they are recorded in the test report and not asserted.
  RecordProperty("cancelled_sends", cancelled_sends.load());
  RecordProperty("cancelled_receives", cancelled_receives.load());
}

struct Request {
  int n;
  OneshotSender<int> reply;
};

// Ends when receive gives nullopt, which happens once every asker's Sender is gone and the channel
// is empty.
Awaitable<void> serve(Receiver<Request> requests) {
  while (auto request = co_await requests.receive()) {
    // Skipping a request destroys it and its OneshotSender at the end of the iteration, which is
    // what the asker sees as a nullopt reply.
    if (request->n % 7 == 0) continue;  // dropped without a reply
    EXPECT_TRUE(request->reply.send(2 * request->n));
  }
}

// Keeps one request in flight at a time and checks each reply: nullopt for multiples of 7,
// otherwise twice n.
Awaitable<void> ask(Sender<Request> requests, int first, int count, std::atomic<int>& answered,
                          std::atomic<int>& unanswered) {
  for (int n = first; n < first + count; ++n) {
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    Request request{n, std::move(reply_tx)};
    EXPECT_TRUE(co_await requests.send(std::move(request)));
    auto reply = co_await reply_rx.receive();
    if (n % 7 == 0) {
      EXPECT_EQ(reply, std::nullopt);
      ++unanswered;
    } else {
      EXPECT_EQ(reply, 2 * n);
      ++answered;
    }
  }
}

TEST(Stress, OneshotRepliesAcrossThreads) {
  constexpr int kAskers = 4, kServers = 4, kPerAsker = 5'000;
  Harness h;
  std::atomic<int> answered = 0, unanswered = 0;
  {
    auto [tx, rx] = make_channel<Request>(16);
    for (int s = 0; s < kServers; ++s) Task::spawn(h.ioc.get_executor(), "server", serve(rx));
    for (int a = 0; a < kAskers; ++a) {
      Task::spawn(h.ioc.get_executor(), "asker", ask(tx, a * kPerAsker, kPerAsker, answered, unanswered));
    }
  }
  ASSERT_TRUE(h.run(kThreads, 120s));
  EXPECT_EQ(answered + unanswered, kAskers * kPerAsker);
  // The askers cover 0..19'999 without gaps, and the multiples of 7 there number (20'000 + 6) / 7
  // = 2'858.
  EXPECT_EQ(unanswered, (kAskers * kPerAsker + 6) / 7);
}

// The request path's shape on the real runtime: askers on the session
// thread, servers on the workers, and one AsyncMutex that tasks of both take,
// mostly free (taken in place), sometimes held across a suspension.
TEST(Stress, TheSessionThreadAndTheWorkersShareALockAndReplies) {
  constexpr int kAskers = 4, kServers = 4, kPerAsker = 2'000, kLockers = 8, kRounds = 2'000;
  auto rt = test::make_runtime(4);
  std::atomic<int> answered = 0, unanswered = 0;
  AsyncMutex mutex;
  int counter = 0;  // only touched under the lock: a race shows under ThreadSanitizer
  std::vector<Task> tasks;
  {
    auto [tx, rx] = make_channel<Request>(16);
    const auto workers = rt->context().get_executor();
    const auto session = rt->request_context().get_executor();
    for (int s = 0; s < kServers; ++s) tasks.push_back(Task::spawn(workers, "server", serve(rx)));
    for (int a = 0; a < kAskers; ++a)
      tasks.push_back(Task::spawn(session, "asker", ask(tx, a * kPerAsker, kPerAsker, answered, unanswered)));
    for (int l = 0; l < kLockers; ++l) {
      // Even-numbered lockers run on the session thread and odd-numbered ones on the workers, so
      // the lock is contended across both.
      tasks.push_back(Task::spawn(l % 2 == 0 ? session : workers, "locker", [&mutex, &counter, l]() -> Awaitable<void> {
        for (int round = 0; round < kRounds; ++round) {
          auto guard = co_await mutex.lock();
          // The read and the write are split by an optional suspension, so any increment lost to
          // an unguarded overlap leaves counter below kLockers * kRounds.
          const int before = counter;
          // One round in sixteen holds the lock across a post, making other lockers wait while it
          // is held.
          if ((l + round) % 16 == 0) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          counter = before + 1;
        }
      }));
    }
  }
  // Joins every task with a 120s limit under block_on; false if any did not complete in time.
  auto all_end = [&tasks]() -> Awaitable<bool> {
    for (const Task& task : tasks)
      if (co_await task.join_for(120s) != TaskEnd::Completed) co_return false;
    co_return true;
  };
  EXPECT_TRUE(rt->block_on(all_end()));
  EXPECT_EQ(answered + unanswered, kAskers * kPerAsker);
  EXPECT_EQ(counter, kLockers * kRounds);
  // Succeeds only if no guard is still held after every locker has ended.
  EXPECT_TRUE(mutex.try_lock());
}

// The 64 waiters never finish by themselves, so cancellation is their only way to end;
// notifications and cancellations both come from plain threads outside the io_context.
TEST(Stress, NotificationsAndCancellationsFromManyThreads) {
  constexpr int kWaiters = 64, kNotifiers = 4, kNotifications = 20'000;
  Harness h;
  Notify shared;
  std::atomic<long> woken = 0;
  std::vector<Task> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(Task::spawn(h.ioc.get_executor(), "waiter", [shared, &woken, i]() -> Awaitable<void> {
      for (int turn = 0;; ++turn) {
        if (turn % 2 == 0) {
          co_await shared.wait();
          ++woken;
        } else if (co_await shared.wait_for(std::chrono::microseconds(10 + i))) {
          ++woken;
        }
      }
    }));
  }
  std::vector<std::thread> notifiers;
  for (int t = 0; t < kNotifiers; ++t) {
    notifiers.emplace_back([&, t] {
      for (int i = 0; i < kNotifications; ++i) shared.notify();
      // Each thread then cancels its share of the waiters.
      for (int i = t; i < kWaiters; i += kNotifiers) tasks[i].cancel();
    });
  }
  std::atomic<int> ended = 0;
  // h.run can only return after this supervisor ends, and it ends only once every waiter has been
  // joined.
  Task::spawn(h.ioc.get_executor(), "supervisor", [&]() -> Awaitable<void> {
    for (const auto& task : tasks) {
      auto end = co_await task.join_for(60s);
      EXPECT_EQ(end, TaskEnd::Cancelled);
      if (end) ++ended;
    }
  });
  ASSERT_TRUE(h.run(kThreads, 120s));
  for (auto& t : notifiers) t.join();
  EXPECT_EQ(ended, kWaiters);
  EXPECT_GT(woken, 0);
  // The upper bound holds only if each notify wakes at most one wait: 4 threads × 20'000 = 80'000.
  EXPECT_LE(woken, static_cast<long>(kNotifiers) * kNotifications);
}

// The writer stores {i, i} for i = 1..10'000, so each value's halves must be equal and equal to
// its version.
TEST(Stress, WatchReadersNeverSeeAHalfWrittenValue) {
  struct Pair {
    std::uint64_t a, b;
  };
  constexpr std::uint64_t kSets = 10'000;
  auto [writer, reader] = make_watch(Pair{0, 0});
  std::atomic<bool> done = false;
  std::vector<std::thread> readers;
  std::atomic<int> torn = 0;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, reader = reader] {
      std::uint64_t last = 0;
      while (!done) {
        auto v = reader.get_versioned();
        // Counts a read as torn if its halves differ, if its value does not match its version, or
        // if its version went backwards.
        if (v.value.a != v.value.b || v.value.a != v.version || v.version < last) ++torn;
        last = v.version;
        std::this_thread::yield();  // spinning readers would starve the writer
      }
    });
  }
  for (std::uint64_t i = 1; i <= kSets; ++i) writer.set(Pair{i, i});
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // The version starts at 0 with the initial value and rises by one per set, ending at kSets.
  EXPECT_EQ(reader.version(), kSets);
}

}  // namespace
}  // namespace framlet
