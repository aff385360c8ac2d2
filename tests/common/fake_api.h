/*
 * An in-memory ServiceApi whose upload and cutoff-policy calls can be parked until a test releases
 * them. upload_replay records each file name and, while hold_uploads is set, waits on a gate;
 * fetch_cutoff_policy counts fetches, takes the next queued answer and honours hold_fetches the
 * same way. Both kinds of call share one FIFO of gates, so release_one frees the oldest held call
 * of either kind. Tests set a hold flag, call wait_held to learn that calls have arrived, then
 * release them; mutex_ guards all recorded state and changed_ is signalled on each arrival. The
 * other endpoints return fixed empty or failing results.
 */
#pragma once
// A service interface in memory, for tests that must control when an upload
// answers or what a policy fetch returns. Tests about the wire use the
// loopback service (fake_service.h) and the real client instead.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex_api.h"

namespace tarvex::testing {

class FakeApi final : public tarvex_api::ServiceApi {
 public:
  using PolicyAnswer = std::expected<std::optional<CutoffPolicy>, std::string>;

  // Uploads wait until released (in arrival order, or all at once) when held.
  bool hold_uploads = false;
  // By default every request is answered as queued; answer runs only after any gate opens.
  std::function<tarvex_api::UploadAnswer(const tarvex_api::UploadRequest&)> answer = [](const auto&) {
    tarvex_api::UploadAnswer a;
    a.status = UploadStatus::queued("Queued!");
    return a;
  };
  // Answers of the policy endpoint, in order; the last one repeats.
  std::deque<PolicyAnswer> policies{PolicyAnswer(std::unexpected(std::string("unreachable")))};
  std::vector<std::string> toons;

  // The name is recorded before any hold, so uploads() lists a held call at once.
  rt::Task<tarvex_api::UploadAnswer> upload_replay(tarvex_api::UploadRequest request) override {
    std::shared_ptr<rt::Waiter<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      uploads_.push_back(request.file_name);
      if (hold_uploads) {
        gate = std::make_shared<rt::Waiter<bool>>();
        gates_.push_back(gate);
      }
      changed_.notify_all();
    }
    if (gate) {
      // The wait happens after the lock is released, so release_one and release_all can take the
      // lock meanwhile.
      auto opened = gate->async_wait(boost::asio::use_awaitable);
      co_await std::move(opened);
    }
    co_return answer(request);
  }
  rt::Task<std::set<std::string>> preflight_check(std::vector<std::string>) override { co_return std::set<std::string>{}; }
  rt::Task<tarvex_api::CheckHashesResult> check_hashes(std::vector<std::string>, std::vector<std::string>) override {
    co_return tarvex_api::CheckHashesResult{};
  }
  rt::Task<PolicyAnswer> fetch_cutoff_policy() override {
    PolicyAnswer a;
    std::shared_ptr<rt::Waiter<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      ++fetches_;
      a = policies.front();
      // The last answer is never removed: with two entries, the first fetch gets the first and
      // every later fetch gets the second.
      if (policies.size() > 1) policies.pop_front();
      if (hold_fetches) {
        gate = std::make_shared<rt::Waiter<bool>>();
        gates_.push_back(gate);
      }
      changed_.notify_all();
    }
    if (gate) {
      auto opened = gate->async_wait(boost::asio::use_awaitable);
      co_await std::move(opened);
    }
    co_return a;
  }
  rt::Task<std::expected<tarvex_api::LobbyScoutResponse, std::string>> lobby_scout_lookup(LobbyScoutRequest) override {
    co_return std::unexpected(std::string("not here"));
  }
  std::vector<std::string> owner_toons() override { return toons; }
  rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() override { co_return AccountStatus{}; }
  rt::Task<std::expected<PairingStart, std::string>> start_pairing() override { co_return PairingStart{}; }
  rt::Task<std::expected<void, std::string>> disconnect_account() override { co_return std::expected<void, std::string>{}; }

  // Read under the lock at the start of each fetch.
  bool hold_fetches = false;

  // Releases the oldest held call.
  void release_one() {
    std::shared_ptr<rt::Waiter<bool>> g;
    {
      std::lock_guard lock(mutex_);
      if (gates_.empty()) return;
      g = gates_.front();
      gates_.pop_front();
    }
    // Completed after the lock is released, so the resumed call can lock mutex_ itself.
    g->complete(true);
  }
  void release_all() {
    std::deque<std::shared_ptr<rt::Waiter<bool>>> g;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties gates_ under the lock; every taken gate is then completed outside it.
      g.swap(gates_);
    }
    for (auto& x : g) x->complete(true);
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
  }
  // Blocks (really, briefly) until n calls are held.
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than n calls are held when the timeout passes.
    return changed_.wait_for(lock, timeout, [&] { return gates_.size() >= n; });
  }
  std::vector<std::string> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  int fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> uploads_;
  std::deque<std::shared_ptr<rt::Waiter<bool>>> gates_;
  int fetches_ = 0;
};

}  // namespace tarvex::testing
