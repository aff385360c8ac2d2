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

#include "platform/runtime.h"

namespace tarvex {

namespace tarvex_api {
struct Transport;
}

inline constexpr std::string_view TOKEN_SECRET_SERVICE = "com.tarvex.uploader";
inline constexpr std::string_view TOKEN_SECRET_USER = "install-token";
inline constexpr std::string_view TOKEN_SECRET_LABEL = "TARVEX Replay Uploader install token";
inline constexpr std::uint64_t REREGISTRATION_INTERVAL_MS = 3'600'000;

// The secret store entry of a custom origin's install token.
std::string custom_origin_secret_user(std::string_view origin_slug);

using OwnerToonProvider = std::function<std::vector<std::string>()>;

class AuthState {
 public:
  // Production origin: desktop secret store with the fallback file `token`
  // in the application data directory.
  static std::shared_ptr<AuthState> new_with_secret_store(const std::filesystem::path& app_data_dir);
  // Custom origin: the desktop secret store as well, but under an entry of
  // its own (`install-token.<slug>`) with the given fallback file, so that a
  // staging or test service neither reads nor replaces the production
  // install's token, and the token is not left in clear text where a store
  // is at hand.
  static std::shared_ptr<AuthState> new_with_isolated_secret_store(std::filesystem::path token_file,
                                                                   std::string_view origin_slug);
  // The given file only; the secret store is never touched. For tools and
  // tests that must stay away from the desktop's store.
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

  // One permit: serialises registrations across all tasks.
  const rt::Semaphore& registration_lock() const { return registration_lock_; }
  const std::optional<std::filesystem::path>& token_file() const { return token_file_; }
  bool uses_secret_store() const { return use_secret_store_; }
  // The `username` of the secret store entry (with service TOKEN_SECRET_SERVICE).
  const std::string& secret_user() const { return secret_user_; }
  std::uint64_t last_reregistration_ms() const { return last_reregistration_ms_.load(); }

  // Wall clock in Unix milliseconds; replaceable so tests need not wait an hour.
  void set_clock(std::function<std::uint64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  AuthState(std::optional<std::filesystem::path> token_file, bool use_secret_store,
            std::string secret_user = std::string(TOKEN_SECRET_USER));

 private:
  std::optional<std::filesystem::path> token_file_;
  mutable std::mutex token_mutex_;
  std::optional<std::string> token_;
  rt::Semaphore registration_lock_{1};
  std::atomic<std::uint64_t> last_reregistration_ms_{0};
  mutable std::mutex blocked_mutex_;
  std::optional<std::string> blocked_message_;
  OwnerToonProvider owner_toon_provider_;
  bool use_secret_store_ = false;
  std::string secret_user_;
  std::atomic<bool> upgrade_required_{false};
  std::function<std::uint64_t()> now_ms_;
};

// Servers refuse request headers much longer than this; a longer token
// would fail every request at the transport.
inline constexpr std::size_t TOKEN_MAX_BYTES = 4096;

// True for a token that may be sent in a header: not blank, at most
// TOKEN_MAX_BYTES, and no control character anywhere (CR or LF would let
// the service's reply forge headers).
bool is_usable_token(std::string_view token);

namespace tarvex_api {

inline constexpr std::size_t REGISTRATION_MAX_OWNER_TOONS = 20;

// The held token, or a registration when none is held; one registration at
// a time across all tasks.
rt::Task<std::expected<std::string, std::string>> ensure_token(Transport transport, std::string origin,
                                                                             std::vector<std::string> owner_toons,
                                                                             std::shared_ptr<AuthState> auth);

// The registration itself; called by ensure_token while it holds the lock.
rt::Task<std::expected<std::string, std::string>> register_install(
    Transport transport, std::string origin, std::vector<std::string> owner_toons, std::shared_ptr<AuthState> auth);

// The JSON body of a registration with these owner toons.
std::string registration_body(const std::vector<std::string>& owner_toons);

}  // namespace tarvex_api

}  // namespace tarvex
