#pragma once
// The async runtime: Boost.Asio thread pools driving C++20 coroutines, and the
// few primitives the rest of the program builds on.
//
//   Runtime            a task pool (coroutines) and a blocking pool (file
//                      work, hashing, parsing, process probes); one process
//                      instance via runtime(), or private ones in tests.
//   spawn()            starts a detached task; an escaping exception is logged.
//   run_blocking()     runs a plain function on the blocking pool and resumes
//                      the calling coroutine with its result.
//   CancellationToken  shared cancel flag with child tokens, callbacks and an
//                      awaitable `cancelled()`.
//   Semaphore          async counting semaphore with RAII permits (FIFO); with
//                      one permit it is the async mutex.
//   make_reply<T>()    one-shot reply: a sender that answers once and a
//                      receiver that yields the answer, or none when the
//                      sender was dropped unanswered.
//   WatchSender<T>     single-value broadcast slot; every send wakes every
//                      WatchReceiver, whether or not the value changed.
//   TwoLaneChannel<T>  unbounded queue with a priority lane and a normal lane;
//                      receivers take priority items first, FIFO within a lane.
//   Clock              injectable time: monotonic now, wall clock, and
//                      cancellable sleeps; SystemClock for the program,
//                      ManualClock for tests (time moves only by advance()).
//   Interval           periodic ticks on a Clock: the first at once, later
//                      ones a period apart from the start, missed ones back
//                      to back.
//
// g++ 12 miscompiles capturing coroutine lambdas: write tasks as free
// functions that take their arguments by value.
//
// A task suspended on one of these primitives keeps a handle into its pool:
// in tests, destroy the primitives (or let the tasks finish) before the
// Runtime that ran them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using PoolExecutor = asio::thread_pool::executor_type;

// ---------------------------------------------------------------------------
// Waiter: the one-shot completion slot under every primitive here. complete()
// hands the value to the coroutine waiting in async_wait() (or keeps it until
// one arrives); only the first complete() counts. The waiting coroutine is
// resumed on its own executor, never inside complete().
// ---------------------------------------------------------------------------

template <class T>
class Waiter {
 public:
  // Returns false when the waiter was already completed.
  bool complete(T value) {
    std::unique_lock lock(mutex_);
    if (completed_) return false;
    completed_ = true;
    if (handler_) {
      auto h = std::move(handler_);
      lock.unlock();
      h(std::move(value));
    } else {
      value_.emplace(std::move(value));
    }
    return true;
  }

  bool completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
  }

  // One waiter only.
  template <class CompletionToken = asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(T)>(
        [this](auto handler) {
          auto resume = [h = std::move(handler)](T v) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
          };
          std::unique_lock lock(mutex_);
          if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            resume(std::move(v));
            return;
          }
          handler_ = std::move(resume);
        },
        token);
  }

  // For plain threads (tests, the main thread): blocks until completed.
  // Not to be mixed with async_wait on the same waiter.
  T wait_blocking() {
    std::unique_lock lock(mutex_);
    if (value_) {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
    std::condition_variable cv;
    std::optional<T> got;
    handler_ = [&](T v) {
      std::lock_guard l(mutex_);
      got.emplace(std::move(v));
      cv.notify_all();
    };
    cv.wait(lock, [&] { return got.has_value(); });
    return std::move(*got);
  }

 private:
  mutable std::mutex mutex_;
  bool completed_ = false;
  std::optional<T> value_;
  std::move_only_function<void(T)> handler_;
};

// ---------------------------------------------------------------------------
// Runtime
// ---------------------------------------------------------------------------

class Runtime {
 public:
  // Thread counts of 0 pick defaults from the machine's core count.
  explicit Runtime(std::size_t task_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  PoolExecutor executor() { return tasks_.get_executor(); }
  PoolExecutor blocking_executor() { return blocking_.get_executor(); }

  // Stops both pools and joins their threads; suspended tasks are abandoned.
  void shutdown();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  std::once_flag stopped_;
};

// The process's runtime, created on first use and never destroyed.
Runtime& runtime();

namespace detail {
void report_task_failure(const std::string& name, std::exception_ptr e);
}

// Starts `task` detached on `ex`. An exception escaping the task is logged
// with the task's name and swallowed: one failed task never takes the
// program down.
template <class Executor>
void spawn(Executor ex, Task<void> task, std::string name = "task") {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (e) detail::report_task_failure(name, e);
                 });
}
inline void spawn(Task<void> task, std::string name = "task") {
  spawn(runtime().executor(), std::move(task), std::move(name));
}

namespace detail {
template <class F, class R = std::invoke_result_t<F>>
auto async_blocking(PoolExecutor pool, F f) {
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
      [](auto handler, PoolExecutor pool, F f) {
        asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
          std::exception_ptr error;
          Slot slot{};
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              slot = true;
            } else {
              slot.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), error, slot = std::move(slot)]() mutable {
            std::move(h)(error, std::move(slot));
          });
        });
      },
      asio::use_awaitable, pool, std::move(f));
}
}  // namespace detail

// Runs `f` on the blocking pool; the caller resumes on its own executor with
// f's result (an exception thrown by f is rethrown in the caller).
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(PoolExecutor pool, F f) {
  auto slot = co_await detail::async_blocking(pool, std::move(f));
  if constexpr (std::is_void_v<R>) {
    (void)slot;
    co_return;
  } else {
    co_return std::move(*slot);
  }
}
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(F f) {
  return run_blocking(runtime().blocking_executor(), std::move(f));
}

// Blocks a plain thread until a task finishes and returns its result; for
// tests and the synchronous edges of the program. Never call it from a task.
template <class T>
T block_on(PoolExecutor ex, Task<T> task) {
  auto done = std::make_shared<Waiter<std::exception_ptr>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e) { done->complete(e); });
    if (auto e = done->wait_blocking()) std::rethrow_exception(e);
  } else {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(ex, std::move(task), [done, result](std::exception_ptr e, T v) {
      if (!e) result->emplace(std::move(v));
      done->complete(e);
    });
    if (auto e = done->wait_blocking()) std::rethrow_exception(e);
    return std::move(**result);
  }
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

class CancellationToken;
namespace detail {
struct CancelState;
struct SemaphoreState;
}  // namespace detail

// Keeps a cancel callback registered; unregisters it when destroyed. A
// callback already running on another thread is not waited for.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// Copies share one flag. Cancelling is permanent and wakes every callback
// and waiter once; a child token is cancelled with its parent, never the
// other way round.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;

  // Runs `fn` once on cancellation, on the cancelling thread; at once (on
  // this thread) when already cancelled. Keep the registration alive for as
  // long as the callback may run. Callbacks must not block.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Completes once the token is cancelled.
  Task<void> cancelled() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// ---------------------------------------------------------------------------
// Semaphore
// ---------------------------------------------------------------------------

class Semaphore {
 public:
  // Holds one permit until destroyed (or released).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return static_cast<bool>(sem_); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : sem_(std::move(s)) {}
    std::shared_ptr<detail::SemaphoreState> sem_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits in line (first come, first served) for a permit. A waiting task
  // that is destroyed before it resumes keeps the permit it was handed.
  Task<Permit> acquire() const;
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// ---------------------------------------------------------------------------
// One-shot reply
// ---------------------------------------------------------------------------

template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;

namespace detail {
template <class T>
struct ReplyState {
  Waiter<std::optional<T>> waiter;
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // Answers once; later sends are ignored. Returns false when already used.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::move(state_);
    return s->waiter.complete(std::optional<T>(std::move(value)));
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (state_) {
      auto s = std::move(state_);
      s->waiter.complete(std::nullopt);
    }
  }
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  // The answer, or none when the sender was dropped without answering.
  // Wait once per receiver.
  Task<std::optional<T>> wait() {
    auto s = state_;
    co_return co_await s->waiter.async_wait(asio::use_awaitable);
  }
  std::optional<T> wait_blocking() { return state_->waiter.wait_blocking(); }
  bool is_ready() const { return state_ && state_->waiter.completed(); }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto s = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// Watch channel
// ---------------------------------------------------------------------------

namespace detail {
template <class T>
struct WatchState {
  mutable std::shared_mutex value_mutex;  // guards value only
  T value;
  std::mutex wait_mutex;  // guards version, closed, waiters
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter<bool>>> waiters;

  explicit WatchState(T v) : value(std::move(v)) {}

  void wake_all() {
    std::vector<std::shared_ptr<Waiter<bool>>> w;
    {
      std::lock_guard lock(wait_mutex);
      w.swap(waiters);
    }
    for (auto& x : w) x->complete(true);
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    {
      std::unique_lock lock(state_->value_mutex);
      state_->value = std::move(value);
    }
    {
      std::lock_guard lock(state_->wait_mutex);
      ++state_->version;
    }
    state_->wake_all();
  }
  T borrow() const {
    std::shared_lock lock(state_->value_mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const;
  // Receivers see the channel closed after the last value.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->wait_mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    state_->wake_all();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value, which then counts as seen.
  T borrow_and_update() {
    std::uint64_t v;
    {
      std::lock_guard lock(state_->wait_mutex);
      v = state_->version;
    }
    T value;
    {
      std::shared_lock lock(state_->value_mutex);
      value = state_->value;
    }
    seen_ = v;
    return value;
  }
  // Waits until a value newer than the last seen one was sent (true) or the
  // channel closed (false); the new value is not yet marked seen. The
  // receiver must outlive the wait.
  Task<bool> changed() {
    auto s = state_;
    for (;;) {
      auto w = std::make_shared<Waiter<bool>>();
      {
        std::lock_guard lock(s->wait_mutex);
        if (s->version != seen_) {
          co_return true;
        }
        if (s->closed) co_return false;
        s->waiters.push_back(w);
      }
      co_await w->async_wait(asio::use_awaitable);
    }
  }
  bool has_changed() const {
    std::lock_guard lock(state_->wait_mutex);
    return state_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->wait_mutex);
  return WatchReceiver<T>(state_, state_->version);
}

// ---------------------------------------------------------------------------
// Two-lane channel
// ---------------------------------------------------------------------------

namespace detail {
template <class T>
struct TwoLaneState {
  std::mutex mutex;
  std::deque<T> priority;
  std::deque<T> normal;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter<bool>>> receivers;

  std::optional<T> pop_locked() {
    auto& lane = !priority.empty() ? priority : normal;
    if (lane.empty()) return std::nullopt;
    T v = std::move(lane.front());
    lane.pop_front();
    return v;
  }
};
}  // namespace detail

// Copies are handles on one channel. Sending never waits; a closed channel
// refuses new items but lets receivers drain what is queued.
template <class T>
class TwoLaneChannel {
 public:
  TwoLaneChannel() : state_(std::make_shared<detail::TwoLaneState<T>>()) {}

  // Queues the item on the priority lane or the normal lane; false (and the
  // item dropped) once the channel is closed.
  bool send(T value, bool priority) {
    std::shared_ptr<Waiter<bool>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      (priority ? state_->priority : state_->normal).push_back(std::move(value));
      if (!state_->receivers.empty()) {
        wake = std::move(state_->receivers.front());
        state_->receivers.pop_front();
      }
    }
    if (wake) wake->complete(true);
    return true;
  }

  // The next item, priority lane first; none once closed and empty.
  Task<std::optional<T>> receive() const {
    auto s = state_;
    for (;;) {
      auto w = std::make_shared<Waiter<bool>>();
      {
        std::lock_guard lock(s->mutex);
        if (auto v = s->pop_locked()) co_return v;
        if (s->closed) co_return std::nullopt;
        s->receivers.push_back(w);
      }
      co_await w->async_wait(asio::use_awaitable);
    }
  }

  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    return state_->pop_locked();
  }

  void close() {
    std::deque<std::shared_ptr<Waiter<bool>>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake.swap(state_->receivers);
    }
    for (auto& w : wake) w->complete(false);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->priority.size() + state_->normal.size();
  }

 private:
  std::shared_ptr<detail::TwoLaneState<T>> state_;
};

// ---------------------------------------------------------------------------
// Clocks and timers
// ---------------------------------------------------------------------------

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time for deadlines and periods.
  virtual time_point now() const = 0;
  // Wall-clock time for timestamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Wall clock in milliseconds since the Unix epoch; 0 before the epoch.
  std::uint64_t unix_ms() const;

  // Completes once `deadline` has passed on this clock (true), or as soon as
  // `cancel` is cancelled (false).
  virtual Task<bool> sleep_until(time_point deadline, std::optional<CancellationToken> cancel = std::nullopt) = 0;
  Task<bool> sleep_for(duration d, std::optional<CancellationToken> cancel = std::nullopt);
};

// Real time: steady_clock and system_clock, sleeps on Asio timers.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  Task<bool> sleep_until(time_point deadline, std::optional<CancellationToken> cancel = std::nullopt) override;
};

// The program's real clock.
std::shared_ptr<Clock> system_clock();

// Test time: stands still until advance() moves it; sleepers whose deadline
// is reached are then woken (in deadline order).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point(
                           std::chrono::milliseconds(1'700'000'000'000)));
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  Task<bool> sleep_until(time_point deadline, std::optional<CancellationToken> cancel = std::nullopt) override;

  // Moves both the monotonic and the wall time forward.
  void advance(duration d);
  // Sets the wall clock alone (a clock set back or forward by the user).
  void set_wall(std::chrono::system_clock::time_point t);
  void set_unix_ms(std::int64_t ms);
  std::size_t sleepers() const;
  // Blocks (really, up to `timeout`) until at least n tasks sleep on this
  // clock; lets a test advance time only once its task is waiting.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Sleeper {
    time_point deadline;
    std::shared_ptr<Waiter<bool>> waiter;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_{};
  std::chrono::system_clock::time_point wall_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
};

// Periodic ticks: the first tick completes at once, tick n at start + n *
// period; ticks missed while the holder was busy complete back to back.
class Interval {
 public:
  Interval(std::shared_ptr<Clock> clock, Clock::duration period);
  // Returns false only when `cancel` was cancelled.
  Task<bool> tick(std::optional<CancellationToken> cancel = std::nullopt);

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tarvex::rt
