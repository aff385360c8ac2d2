/*
 * Exercises the coroutine runtime: a Runtime provides a task executor and a blocking executor,
 * spawn starts detached tasks, block_on runs a task to its result from the test thread, and
 * one-shot reply pairs carry results from spawned tasks back through wait_blocking. On top of
 * these the tests cover run_blocking, trees of cancellation tokens, the semaphore, watch and
 * two-lane channels, and a manual clock with sleeps and intervals. Most tests spawn a coroutine,
 * drive it from the test thread by sending, cancelling or advancing time, and then wait on its
 * reply before the next step.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using namespace tarvex::rt;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Blocking pool and tasks
// ---------------------------------------------------------------------------

TEST(Runtime, RunBlockingUsesTheSecondPoolAndResumesOnTheTaskPool) {
  Runtime rt(2, 2);
  auto blocking = rt.blocking_executor();
  auto tasks = rt.executor();
  // True only while running on a blocking thread that is not a task thread.
  auto probe = [blocking, tasks] { return blocking.running_in_this_thread() && !tasks.running_in_this_thread(); };
  EXPECT_TRUE(block_on(rt.executor(), run_blocking(blocking, probe)));
  // After the blocking work returns, the coroutine is back on a task thread.
  auto after = [](PoolExecutor blocking, PoolExecutor tasks) -> Task<bool> {
    co_await run_blocking(blocking, [] {});
    co_return tasks.running_in_this_thread();
  };
  EXPECT_TRUE(block_on(rt.executor(), after(blocking, tasks)));
}

// An exception thrown inside the blocking work is rethrown at the co_await and caught here; a
// result of no exception would mean it was lost.
Task<std::string> failing_blocking(PoolExecutor blocking) {
  try {
    co_await run_blocking(blocking, []() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(Runtime, ExceptionOfBlockingWorkReachesTheCaller) {
  Runtime rt(1, 1);
  EXPECT_EQ(block_on(rt.executor(), failing_blocking(rt.blocking_executor())), "disk gone");
  // void work too
  std::atomic<int> ran{0};
  // Work returning void is awaited the same way and runs exactly once.
  block_on(rt.executor(), run_blocking(rt.blocking_executor(), [&ran] { ++ran; }));
  EXPECT_EQ(ran, 1);
}

Task<void> throwing_task() {
  throw std::runtime_error("boom");
  co_return;
}

Task<void> answer(ReplySender<int> tx, int v) {
  tx.send(v);
  co_return;
}

TEST(Runtime, SpawnedTaskFailureDoesNotStopOthers) {
  Runtime rt(1, 1);
  // With one task thread, the thrower's failure must not stop the thread from running the answer
  // task.
  spawn(rt.executor(), throwing_task(), "thrower");
  auto [tx, rx] = make_reply<int>();
  spawn(rt.executor(), answer(std::move(tx), 7), "answer");
  EXPECT_EQ(rx.wait_blocking(), 7);
}

// ---------------------------------------------------------------------------
// One-shot reply
// ---------------------------------------------------------------------------

Task<std::optional<std::string>> await_reply(ReplyReceiver<std::string> rx) { co_return co_await rx.wait(); }

// The sender is destroyed unsent when the frame ends, so the receiver gets nullopt.
Task<void> drop_sender(ReplySender<std::string> tx) {
  (void)tx;
  co_return;
}

TEST(Reply, AnswerOrClosed) {
  Runtime rt(2, 1);
  {
    auto [tx, rx] = make_reply<std::string>();
    EXPECT_FALSE(rx.is_ready());
    EXPECT_TRUE(tx.send("done"));
    // Only the first send succeeds; the receiver keeps done.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(block_on(rt.executor(), await_reply(rx)), "done");
  }
  {
    auto [tx, rx] = make_reply<std::string>();
    spawn(rt.executor(), drop_sender(std::move(tx)));
    EXPECT_EQ(block_on(rt.executor(), await_reply(rx)), std::nullopt);
  }
  {
    // The receiver waits before the answer exists.
    auto [tx, rx] = make_reply<std::string>();
    auto [done_tx, done_rx] = make_reply<std::optional<std::string>>();
    // A lambda without captures whose parameters are taken by value, so they live in the coroutine
    // frame after the temporary lambda is gone.
    spawn(rt.executor(), [](ReplyReceiver<std::string> r, ReplySender<std::optional<std::string>> d) -> Task<void> {
      d.send(co_await r.wait());
    }(rx, std::move(done_tx)));
    // Gives the spawned task time to suspend in wait before the answer is sent.
    std::this_thread::sleep_for(5ms);
    tx.send("late");
    EXPECT_EQ(done_rx.wait_blocking(), std::optional<std::string>("late"));
  }
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

Task<void> wait_cancelled(CancellationToken t, ReplySender<bool> done) {
  co_await t.cancelled();
  done.send(t.is_cancelled());
}

TEST(Cancellation, WakesWaitersAndChildrenButNotParents) {
  Runtime rt(2, 1);
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  auto [tx, rx] = make_reply<bool>();
  spawn(rt.executor(), wait_cancelled(grandchild, std::move(tx)));

  // Cancelling a sibling reaches neither the parent nor the other branch.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  int calls = 0;
  auto reg = child.on_cancel([&calls] { ++calls; });
  auto dropped = child.on_cancel([&calls] { calls += 100; });
  // Resetting the registration before the cancel keeps its callback from running, so calls ends at
  // 1 rather than 101.
  dropped.reset();

  parent.cancel();
  // A second cancel runs no callback again.
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(calls, 1);
  // The grandchild's waiter wakes and sees its token cancelled.
  EXPECT_EQ(rx.wait_blocking(), true);

  // Registering on a cancelled token runs the callback at once.
  bool late = false;
  auto r2 = child.on_cancel([&late] { late = true; });
  EXPECT_TRUE(late);
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
  // A copy compares equal to its source; a default-constructed token does not.
  EXPECT_TRUE(CancellationToken(parent) == parent);
  EXPECT_FALSE(CancellationToken() == parent);
}

// ---------------------------------------------------------------------------
// Semaphore
// ---------------------------------------------------------------------------

struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
};

Task<void> hold_permit(Semaphore sem, std::shared_ptr<Gauge> g, PoolExecutor blocking, ReplySender<int> done, int id) {
  auto permit = co_await sem.acquire();
  int n = ++g->now;
  int p = g->peak.load();
  // Raises peak to n unless another holder already set it higher; a failed compare_exchange_weak
  // reloads p.
  while (n > p && !g->peak.compare_exchange_weak(p, n)) {
  }
  // Holds the permit across a suspension so holders can overlap.
  co_await run_blocking(blocking, [] { std::this_thread::sleep_for(2ms); });
  --g->now;
  // Released before the reply, so available() is back to 2 once every reply has arrived.
  permit.release();
  done.send(id);
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  Runtime rt(4, 4);
  Semaphore sem(2);
  auto gauge = std::make_shared<Gauge>();
  std::vector<ReplyReceiver<int>> done;
  for (int i = 0; i < 8; ++i) {
    auto [tx, rx] = make_reply<int>();
    done.push_back(std::move(rx));
    spawn(rt.executor(), hold_permit(sem, gauge, rt.blocking_executor(), std::move(tx), i));
  }
  for (auto& rx : done) EXPECT_TRUE(rx.wait_blocking());
  EXPECT_LE(gauge->peak.load(), 2);
  // At least one holder was counted, so the gauge really ran.
  EXPECT_GE(gauge->peak.load(), 1);
  EXPECT_EQ(sem.available(), 2u);
}

Task<void> take_in_turn(Semaphore sem, std::shared_ptr<std::vector<int>> order, std::shared_ptr<std::mutex> m,
                        ReplySender<bool> done, int id) {
  auto permit = co_await sem.acquire();
  {
    std::lock_guard l(*m);
    order->push_back(id);
  }
  permit.release();
  done.send(true);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndTryAcquireRespectsThem) {
  Runtime rt(1, 1);  // one task thread: arrival order is spawn order
  Semaphore sem(1);
  // try_acquire hands back a permit while one is free.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());
  auto order = std::make_shared<std::vector<int>>();
  auto m = std::make_shared<std::mutex>();
  std::vector<ReplyReceiver<bool>> done;
  for (int i = 0; i < 4; ++i) {
    auto [tx, rx] = make_reply<bool>();
    done.push_back(std::move(rx));
    spawn(rt.executor(), take_in_turn(sem, order, m, std::move(tx), i));
  }
  // Let all four queue up behind the held permit.
  block_on(rt.executor(), []() -> Task<void> { co_return; }());
  held->release();
  for (auto& rx : done) rx.wait_blocking();
  // Waiters took the permit in the order they queued.
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
}

// ---------------------------------------------------------------------------
// Watch channel
// ---------------------------------------------------------------------------

Task<void> listen(WatchReceiver<int> rx, std::vector<ReplySender<int>> seen, ReplySender<bool> closed) {
  // The first value is read at once; each later one after changed, which returns false once the
  // sender is gone.
  std::size_t i = 0;
  seen[i++].send(rx.borrow_and_update());
  while (co_await rx.changed()) seen[i++].send(rx.borrow_and_update());
  closed.send(true);
}

TEST(Watch, EverySendWakesListenersUntilClosed) {
  Runtime rt(1, 1);
  // Held in a unique_ptr so reset can drop the sender mid-test.
  auto tx = std::make_unique<WatchSender<int>>(1);
  auto rx = tx->subscribe();
  // A fresh subscriber sees its starting value as no change.
  EXPECT_FALSE(rx.has_changed());
  tx->send(1);  // the same value still counts as an update
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), 1);
  EXPECT_FALSE(rx.has_changed());

  std::vector<ReplySender<int>> senders;
  std::vector<ReplyReceiver<int>> seen;
  for (int i = 0; i < 4; ++i) {
    auto [s, r] = make_reply<int>();
    senders.push_back(std::move(s));
    seen.push_back(std::move(r));
  }
  auto [closed_tx, closed_rx] = make_reply<bool>();
  spawn(rt.executor(), listen(tx->subscribe(), std::move(senders), std::move(closed_tx)));
  EXPECT_EQ(seen[0].wait_blocking(), 1);
  // Each send waits for the listener's report before the next, so every send maps to one entry of
  // seen.
  tx->send(2);
  EXPECT_EQ(seen[1].wait_blocking(), 2);
  tx->send(2);
  EXPECT_EQ(seen[2].wait_blocking(), 2);
  tx->send(3);
  EXPECT_EQ(seen[3].wait_blocking(), 3);
  EXPECT_EQ(tx->borrow(), 3);
  tx.reset();  // dropping the sender closes the channel
  EXPECT_EQ(closed_rx.wait_blocking(), true);
}

// ---------------------------------------------------------------------------
// Two-lane channel
// ---------------------------------------------------------------------------

Task<void> drain(TwoLaneChannel<int> ch, std::vector<ReplySender<std::optional<int>>> out) {
  // Each receive result goes to the next reply in order.
  for (auto& o : out) o.send(co_await ch.receive());
}

TEST(TwoLaneChannel, PriorityFirstFifoWithinALaneAndDrainAfterClose) {
  Runtime rt(2, 1);
  TwoLaneChannel<int> ch;
  EXPECT_TRUE(ch.send(1, false));
  EXPECT_TRUE(ch.send(2, false));
  // The true flag selects the priority lane, whose items come before the first two.
  EXPECT_TRUE(ch.send(10, true));
  EXPECT_TRUE(ch.send(11, true));
  EXPECT_EQ(ch.size(), 4u);
  std::vector<ReplySender<std::optional<int>>> senders;
  std::vector<ReplyReceiver<std::optional<int>>> got;
  // Seven replies: four queued items, one awaited item, one drained after close and the end
  // marker.
  for (int i = 0; i < 7; ++i) {
    auto [s, r] = make_reply<std::optional<int>>();
    senders.push_back(std::move(s));
    got.push_back(std::move(r));
  }
  // The channel is passed by value and the test keeps sending on its own copy, so the copies share
  // one queue.
  spawn(rt.executor(), drain(ch, std::move(senders)));
  std::vector<std::optional<int>> order;
  for (int i = 0; i < 4; ++i) order.push_back(*got[i].wait_blocking());
  EXPECT_EQ(order, (std::vector<std::optional<int>>{10, 11, 1, 2}));

  // The receiver now waits on an empty channel until something arrives.
  EXPECT_FALSE(got[4].is_ready());
  ch.send(3, false);
  // The outer optional is the reply, the inner the received item.
  EXPECT_EQ(got[4].wait_blocking(), std::optional<std::optional<int>>(3));

  // Queued items survive the close; then receivers see the end.
  ch.send(4, false);
  ch.close();
  // A send after close fails and the item is not queued.
  EXPECT_FALSE(ch.send(5, true));
  EXPECT_EQ(got[5].wait_blocking(), std::optional<std::optional<int>>(4));
  // An empty inner value marks the end of the channel.
  EXPECT_EQ(got[6].wait_blocking(), std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_FALSE(ch.try_receive());
}

TEST(TwoLaneChannel, CloseWakesAWaitingReceiver) {
  Runtime rt(1, 1);
  TwoLaneChannel<std::string> ch;
  auto [tx, rx] = make_reply<bool>();
  spawn(rt.executor(), [](TwoLaneChannel<std::string> c, ReplySender<bool> done) -> Task<void> {
    auto v = co_await c.receive();
    done.send(!v.has_value());
  }(ch, std::move(tx)));
  block_on(rt.executor(), []() -> Task<void> { co_return; }());
  ch.close();
  EXPECT_EQ(rx.wait_blocking(), true);
}

// ---------------------------------------------------------------------------
// Clocks and timers
// ---------------------------------------------------------------------------

Task<void> sleeper(std::shared_ptr<Clock> clock, Clock::duration d, std::optional<CancellationToken> cancel,
                   std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> m, std::string name,
                   ReplySender<bool> done) {
  // True when the time elapsed, false when the token cancelled the sleep.
  bool elapsed = co_await clock->sleep_for(d, cancel);
  {
    std::lock_guard l(*m);
    log->push_back(name);
  }
  done.send(elapsed);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  Runtime rt(2, 1);
  auto clock = std::make_shared<ManualClock>();
  auto log = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  CancellationToken cancel;
  auto [a_tx, a_rx] = make_reply<bool>();
  auto [b_tx, b_rx] = make_reply<bool>();
  auto [c_tx, c_rx] = make_reply<bool>();
  spawn(rt.executor(), sleeper(clock, 300s, std::nullopt, log, m, "a", std::move(a_tx)));
  spawn(rt.executor(), sleeper(clock, 100s, std::nullopt, log, m, "b", std::move(b_tx)));
  spawn(rt.executor(), sleeper(clock, 3600s, cancel, log, m, "c", std::move(c_tx)));
  // Waits until all three are asleep, so their deadlines are measured from time zero and not from
  // after an advance.
  ASSERT_TRUE(clock->wait_for_sleepers(3));

  clock->advance(99s);
  // 99 seconds reach no deadline.
  EXPECT_EQ(clock->sleepers(), 3u);
  clock->advance(1s);
  // 100 seconds reach b's deadline but not a's at 300.
  EXPECT_EQ(b_rx.wait_blocking(), true);
  EXPECT_FALSE(a_rx.is_ready());

  cancel.cancel();
  // Cancelling wakes c long before its hour, with false.
  EXPECT_EQ(c_rx.wait_blocking(), false);
  clock->advance(200s);
  EXPECT_EQ(a_rx.wait_blocking(), true);
  // Wake order follows when each sleep ended: b by time, c by cancel, a by time.
  EXPECT_EQ(*log, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(clock->sleepers(), 0u);

  // A sleep whose deadline has passed, or whose token is cancelled, returns at once.
  auto past = block_on(rt.executor(), clock->sleep_until(clock->now() - 1s));
  EXPECT_TRUE(past);
  // With the token already cancelled the sleep returns false at once.
  EXPECT_FALSE(block_on(rt.executor(), clock->sleep_for(1h, cancel)));
}

TEST(ManualClock, WallClockIsSettable) {
  ManualClock clock;
  clock.set_unix_ms(5000);
  EXPECT_EQ(clock.unix_ms(), 5000u);
  // Advancing the clock moves the wall time as well.
  clock.advance(1500ms);
  EXPECT_EQ(clock.unix_ms(), 6500u);
  clock.set_unix_ms(-10);
  // A negative wall time reads as 0.
  EXPECT_EQ(clock.unix_ms(), 0u);
}

Task<void> ticker(std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<int>> ticks, ReplySender<bool> done) {
  Interval interval(clock, 300s);
  for (int i = 0; i < 4; ++i) {
    co_await interval.tick();
    ++*ticks;
  }
  done.send(true);
}

TEST(Interval, FirstTickAtOnceThenOnePeriodApartAndMissedTicksBackToBack) {
  Runtime rt(1, 1);
  auto clock = std::make_shared<ManualClock>();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = make_reply<bool>();
  spawn(rt.executor(), ticker(clock, ticks, std::move(tx)));
  // The first tick is immediate; the ticker is now asleep waiting for the second.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), 1);  // the immediate first tick
  clock->advance(299s);
  EXPECT_EQ(ticks->load(), 1);
  clock->advance(1s);
  // Waits for the ticker to sleep again so the next advance counts from the second tick.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), 2);
  // Two periods at once: the two missed ticks fire back to back.
  clock->advance(600s);
  EXPECT_TRUE(rx.wait_blocking());
  // The 600 seconds covered ticks three and four, which fired with no further advance.
  EXPECT_EQ(ticks->load(), 4);
}

TEST(SystemClock, SleepsAndCancels) {
  Runtime rt(2, 1);
  auto clock = system_clock();
  EXPECT_TRUE(block_on(rt.executor(), clock->sleep_for(1ms)));
  CancellationToken cancel;
  auto log = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto [tx, rx] = make_reply<bool>();
  spawn(rt.executor(), sleeper(clock, 1h, cancel, log, m, "long", std::move(tx)));
  // Gives the task time to start its hour-long sleep, so the cancel, not the clock, ends it with
  // false.
  std::this_thread::sleep_for(5ms);
  cancel.cancel();
  EXPECT_EQ(rx.wait_blocking(), false);
}

}  // namespace
