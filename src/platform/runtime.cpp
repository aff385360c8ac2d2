/*
 * Runs the program's task and blocking thread pools and the coroutine tools built on them:
 * cancellation tokens, an async semaphore and sleepable clocks. Cancellation, the semaphore and
 * both clocks follow one pattern: a shared Waiter<bool> is completed from another thread or
 * callback, and the coroutine awaits it. A token keeps its callbacks in a map keyed by id under
 * its mutex, and a CancelRegistration removes its entry when reset or move-assigned. ManualClock
 * keeps sleepers until advance moves its time past their deadlines.
 */
#include "platform/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logging.h"

namespace tarvex::rt {

// ---------------------------------------------------------------------------
// Runtime
// ---------------------------------------------------------------------------

namespace {
// hardware_concurrency may report 0; the floor of 1 keeps the pool sizes below from being derived
// from zero.
std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }
}  // namespace

// Zero means choose a size. Task threads default to the core count, at least 2; blocking threads
// default to twice the cores, clamped to 4..32. For example, 8 cores give 16 and 1 core gives 4.
Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads ? task_threads : std::max<std::size_t>(2, cores())),
      // Blocking work waits on disks and processes, not the CPU alone.
      blocking_(blocking_threads ? blocking_threads : std::clamp<std::size_t>(2 * cores(), 4, 32)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // call_once lets shutdown and the destructor both run this; both pools are told to stop before
  // either is joined.
  std::call_once(stopped_, [this] {
    tasks_.stop();
    blocking_.stop();
    tasks_.join();
    blocking_.join();
  });
}

Runtime& runtime() {
  // Never destroyed: tasks may still be running while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

namespace detail {
// Rethrows only to read what() from a std::exception; any other type is logged as "unknown
// exception".
void report_task_failure(const std::string& name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  TLOG_ERROR("runtime", "Task {} failed: {}", name, what);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

namespace detail {
struct CancelState {
  std::mutex mutex;
  // Atomic so that is_cancelled reads it without the mutex; registration and cancel still test and
  // set it under the mutex.
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // A child's link to its parent; dropped with the child.
  CancelRegistration parent_link;

  // Callbacks are swapped out under the lock and run after it is released, so a callback may
  // register or reset on this same state. A second cancel returns early and runs nothing.
  void cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load()) return;
      cancelled.store(true);
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }
};
}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

// Drops this registration's own callback first, then takes the other's; the source is left with no
// state and id 0.
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  // After a cancel the map was already emptied, so this erase finds nothing; once the state is
  // gone there is nothing to erase.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mutex);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

// The child has its own state. The parent reaches it only through a weak pointer, so the parent's
// callback never keeps the child alive, and the child itself holds that callback's registration.
CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weak = child;
  auto link = on_cancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  child->parent_link = std::move(link);
  return CancellationToken(child);
}

// Already cancelled: fn runs at once on the caller's thread, outside the lock, and an empty
// registration is returned.
CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

Task<void> CancellationToken::cancelled() const {
  // The copy keeps the state alive across the suspension; reg keeps the callback registered while
  // this waits.
  CancellationToken self = *this;
  auto w = std::make_shared<Waiter<bool>>();
  auto reg = self.on_cancel([w] { w->complete(true); });
  co_await w->async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Semaphore
// ---------------------------------------------------------------------------

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;
  std::deque<std::shared_ptr<Waiter<bool>>> waiters;

  // Hands the permit to the first waiter, or puts it back.
  void release() {
    std::shared_ptr<Waiter<bool>> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        ++permits;
        return;
      }
      // A permit handed straight to a waiter never passes through permits, so a try_acquire racing
      // with it cannot take it first.
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    next->complete(true);
  }
};
}  // namespace detail

// The permit this one held is given back before the other's is taken over.
Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Moving sem_ out makes a second release, or the release of a moved-from permit, do nothing.
  if (auto s = std::move(sem_)) s->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Task<Semaphore::Permit> Semaphore::acquire() const {
  auto s = state_;
  auto w = std::make_shared<Waiter<bool>>();
  bool immediate = false;
  {
    std::lock_guard lock(s->mutex);
    // A free permit is taken only when no one waits, so queued acquirers keep their turn;
    // try_acquire applies the same rule.
    if (s->permits > 0 && s->waiters.empty()) {
      --s->permits;
      immediate = true;
    } else {
      s->waiters.push_back(w);
    }
  }
  // A woken waiter already owns the permit release handed it, so permits is not decremented here.
  if (!immediate) co_await w->async_wait(asio::use_awaitable);
  co_return Permit(s);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->permits == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

std::uint64_t Clock::unix_ms() const {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  // Wall times before the epoch are reported as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Task<bool> Clock::sleep_for(duration d, std::optional<CancellationToken> cancel) {
  return sleep_until(now() + d, std::move(cancel));
}

Task<bool> SystemClock::sleep_until(time_point deadline, std::optional<CancellationToken> cancel) {
  // An already-cancelled token returns false without creating a timer.
  if (cancel && cancel->is_cancelled()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter<bool>>();
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex), deadline);
  // Only a normal expiry completes with true; an aborted wait leaves the result to the cancel
  // callback.
  timer->async_wait([waiter](const boost::system::error_code& ec) {
    if (!ec) waiter->complete(true);
  });
  CancelRegistration reg;
  if (cancel) {
    reg = cancel->on_cancel([waiter, timer] {
      // The timer lives on its strand: cancel it there.
      if (waiter->complete(false)) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
  }
  co_return co_await waiter->async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
  // One clock, made on first use and shared by every caller.
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start) : wall_(wall_start) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Task<bool> ManualClock::sleep_until(time_point deadline, std::optional<CancellationToken> cancel) {
  if (cancel && cancel->is_cancelled()) co_return false;
  auto w = std::make_shared<Waiter<bool>>();
  std::uint64_t id = 0;
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    // A deadline already reached returns true at once and registers no sleeper.
    if (deadline <= now_) {
      due = true;
    } else {
      id = next_id_++;
      sleepers_.emplace(id, Sleeper{deadline, w});
      // The notification lets wait_for_sleepers see that this coroutine is now asleep.
      changed_.notify_all();
    }
  }
  if (due) co_return true;
  CancelRegistration reg;
  if (cancel) {
    // The sleeper is removed before completing with false, so a later advance can no longer wake
    // it.
    reg = cancel->on_cancel([this, id, w] {
      {
        std::lock_guard lock(mutex_);
        sleepers_.erase(id);
        changed_.notify_all();
      }
      w->complete(false);
    });
  }
  co_return co_await w->async_wait(asio::use_awaitable);
}

void ManualClock::advance(duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // Due sleepers are gathered under the lock and completed after it is released, in deadline
    // order. For example, advancing 5 s past sleepers due at 3 s and 1 s wakes the 1 s sleeper
    // first.
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->second.deadline <= now_) {
        due.push_back(std::move(it->second));
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  std::stable_sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) { return a.deadline < b.deadline; });
  for (auto& s : due) s.waiter->complete(true);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

void ManualClock::set_unix_ms(std::int64_t ms) {
  set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waits up to timeout for at least n sleepers; false when the timeout passes first.
  return changed_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

// The first tick is due at once, at construction time.
Interval::Interval(std::shared_ptr<Clock> clock, Clock::duration period)
    : clock_(std::move(clock)), period_(period), next_(clock_->now()) {}

// Deadlines step by period from the start, not from when tick ran. For example, with a 1 s period,
// the third call at 3.5 s has the deadline 2 s, already past, and returns true at once; next_
// advances even when cancelled.
Task<bool> Interval::tick(std::optional<CancellationToken> cancel) {
  auto deadline = next_;
  next_ += period_;
  if (cancel && cancel->is_cancelled()) co_return false;
  if (clock_->now() >= deadline) co_return true;
  co_return co_await clock_->sleep_until(deadline, std::move(cancel));
}

}  // namespace tarvex::rt
