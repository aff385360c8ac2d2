#pragma once
// The install token store with the service's marks on this installation, and
// the registration that obtains a token. The token is never written to the
// log, in whole or in part.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tarvex {

namespace tarvex_api {
struct Transport;
}

inline constexpr std::string_view TOKEN_SECRET_SERVICE = "com.tarvex.uploader";
inline constexpr std::string_view TOKEN_SECRET_USER = "install-token";
inline constexpr std::uint64_t REREGISTRATION_INTERVAL_MS = 3'600'000;

// An asynchronous lock with one permit: a waiting task yields instead of
// blocking its thread.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock();
  boost::asio::awaitable<Guard> lock();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

using OwnerToonProvider = std::function<std::vector<std::string>()>;

class AuthState {
 public:
  // Production origin: desktop secret store with the fallback file `token`
  // in the application data directory.
  static std::shared_ptr<AuthState> new_with_secret_store(const std::filesystem::path& app_data_dir);
  // Custom origin: the given file only; the secret store is never touched.
  static std::shared_ptr<AuthState> new_isolated(std::filesystem::path token_file);

  std::optional<std::string> load_token() const;
  std::optional<std::string> token() const;
  std::optional<std::string> blocked_message() const;
  // Stores a new token (trimmed; a blank one changes nothing) and clears the
  // blocked mark.
  void persist_token(std::string_view token);
  void clear_token();
  // After the service rejected the token: forgets it, and tells whether a
  // re-registration may happen now (at most one per hour).
  bool allow_reregistration();
  void mark_blocked(std::string message);
  void clear_marks();

  bool upgrade_required() const { return upgrade_required_.load(); }
  void set_upgrade_required() { upgrade_required_.store(true); }

  // Installed by the setup step before the store is shared.
  void set_owner_toon_provider(OwnerToonProvider provider) { owner_toon_provider_ = std::move(provider); }
  const OwnerToonProvider& owner_toon_provider() const { return owner_toon_provider_; }

  AsyncLock& registration_lock() { return registration_lock_; }
  const std::optional<std::filesystem::path>& token_file() const { return token_file_; }
  bool uses_secret_store() const { return use_secret_store_; }
  std::uint64_t last_reregistration_ms() const { return last_reregistration_ms_.load(); }

  // Wall clock in Unix milliseconds; replaceable so tests need not wait an hour.
  void set_clock(std::function<std::uint64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  AuthState(std::optional<std::filesystem::path> token_file, bool use_secret_store);

 private:
  std::optional<std::filesystem::path> token_file_;
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
  AsyncLock registration_lock_;
  std::atomic<std::uint64_t> last_reregistration_ms_{0};
  mutable std::mutex blocked_mutex_;
  std::optional<std::string> blocked_message_;
  OwnerToonProvider owner_toon_provider_;
  bool use_secret_store_ = false;
  std::atomic<bool> upgrade_required_{false};
  std::function<std::uint64_t()> now_ms_;
};

// True for a token that may be sent in a header: not blank, and no control
// character anywhere (CR or LF would let the service's reply forge headers).
bool is_usable_token(std::string_view token);

namespace tarvex_api {

inline constexpr std::size_t REGISTRATION_MAX_OWNER_TOONS = 20;

// The held token, or a registration when none is held; one registration at
// a time across all tasks.
boost::asio::awaitable<std::expected<std::string, std::string>> ensure_token(Transport transport, std::string origin,
                                                                             std::vector<std::string> owner_toons,
                                                                             std::shared_ptr<AuthState> auth);

// The registration itself; called by ensure_token while it holds the lock.
boost::asio::awaitable<std::expected<std::string, std::string>> register_install(
    Transport transport, std::string origin, std::vector<std::string> owner_toons, std::shared_ptr<AuthState> auth);

// The JSON body of a registration with these owner toons.
std::string registration_body(const std::vector<std::string>& owner_toons);

}  // namespace tarvex_api

}  // namespace tarvex
