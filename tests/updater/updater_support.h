/*
 * Shared scaffolding for the updater tests. Events records each emitted name and its payload JSON
 * under a mutex. ManagerRig wires an UpdateManager to that record, a manual clock, its own
 * runtime, and two flags the tests can flip. TestSigner makes an Ed25519 key with OpenSSL and
 * writes minisign public key files, configured keys and signatures (prehashed or raw), so the
 * updater can be fed both valid and tampered inputs.
 */
#pragma once
// What the updater tests share: a private runtime, a manual clock, a record
// of emitted events, a manager wired to them, and a minisign signer with a
// key made for the test.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/runtime.h"
#include "updater/manager.h"
#include "updater/minisign.h"

namespace tarvex::updater::testing {

// Start time of the rig's manual clock, in milliseconds since the epoch.
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// The manager may emit from runtime threads, so every access to seen takes the mutex.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // name, payload JSON

  void add(std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(name), json::write(payload));
  }
  // Returns a copy, so callers iterate without holding the lock.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Filters a copy taken by all(), keeping the emission order.
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
};

struct ManagerRig {
  rt::Runtime runtime{2, 2};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs)));
  std::shared_ptr<Events> events = std::make_shared<Events>();
  bool dry_run = false;
  bool game_running = false;
  std::shared_ptr<UpdateManager> manager;

  // The dry_run and game_running callbacks read the rig's fields through this, so a test can flip
  // them after construction and the manager sees the new value on its next call. The rig must
  // therefore stay at its address while the manager runs.
  explicit ManagerRig(CheckConfig check = {},
                      std::function<std::optional<ActivityGate>(std::chrono::nanoseconds, std::uint64_t)> gate = {}) {
    UpdateManager::Host host;
    // Captures the shared_ptr, so the sink keeps the record alive itself.
    host.emit = [e = events](std::string_view name, const json::Value& payload) { e->add(name, payload); };
    host.clock = clock;
    host.dry_run = [this] { return dry_run; };
    host.activity_gate = std::move(gate);
    host.game_running = [this] { return game_running; };
    host.blocking = runtime.blocking_executor();
    manager = std::make_shared<UpdateManager>(std::move(host), std::move(check));
  }
  // The destructor body runs before any member is destroyed, so the manager, clock and events
  // still exist while the runtime stops.
  ~ManagerRig() { runtime.shutdown(); }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }
};

// An Ed25519 key made for the test, writing minisign's file formats.
class TestSigner {
 public:
  // The key id is fixed at 0xA0..0xA7, so every TestSigner shares it. The same-id refusal case
  // depends on this.
  TestSigner() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key_.reset(key);
    std::size_t len = public_.size();
    // Copies the 32-byte raw public key into public_.
    EVP_PKEY_get_raw_public_key(key, public_.data(), &len);
    for (std::size_t i = 0; i < key_id_.size(); ++i) key_id_[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  const minisign::KeyId& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_; }

  // The key line's bytes: "Ed", key id, key.
  std::string public_key_file(std::optional<minisign::KeyId> id = std::nullopt) const {
    // 2 + 8 + 32 = 42 bytes, which is 56 Base64 characters. The id parameter lets a test write the
    // same key under another id.
    std::vector<std::uint8_t> raw = {'E', 'd'};
    auto kid = id.value_or(key_id_);
    raw.insert(raw.end(), kid.begin(), kid.end());
    raw.insert(raw.end(), public_.begin(), public_.end());
    return "untrusted comment: minisign public key " + minisign::key_id_text(kid) + "\n" +
           minisign::base64_encode(raw) + "\n";
  }
  // The configured form: Base64 of the whole file.
  std::string configured_key() const {
    // Encodes the whole file, both lines and their newlines.
    std::string file = public_key_file();
    return minisign::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }

  struct Options {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:package";
  };
  std::string sign(std::span<const std::uint8_t> message, const Options& options) const {
    std::vector<std::uint8_t> signed_bytes(message.begin(), message.end());
    if (options.prehashed) {
      std::array<std::uint8_t, 64> digest{};
      unsigned int n = 0;
      // The 64-byte BLAKE2b-512 digest replaces the message as the bytes to sign.
      EVP_Digest(message.data(), message.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
      signed_bytes.assign(digest.begin(), digest.end());
    }
    auto sig = raw_sign(signed_bytes);
    // The second tag byte is 'D' for prehashed and 'd' for raw. The line holds 2 + 8 + 64 = 74
    // bytes.
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(options.prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The global signature covers the signature bytes followed by the trusted comment text.
    // Editing the comment breaks it while the package signature still holds.
    std::vector<std::uint8_t> bound(sig.begin(), sig.end());
    bound.insert(bound.end(), options.trusted_comment.begin(), options.trusted_comment.end());
    auto global = raw_sign(bound);
    // Four lines: the untrusted comment, the signature line, the trusted comment, and the global
    // signature.
    return "untrusted comment: signature from a test key\n" + minisign::base64_encode(line) + "\ntrusted comment: " +
           options.trusted_comment + "\n" + minisign::base64_encode(global) + "\n";
  }
  std::string sign(std::span<const std::uint8_t> message) const { return sign(message, Options{}); }

 private:
  // Ed25519 in OpenSSL is one-shot: the init takes no digest, and EVP_DigestSign signs the whole
  // buffer into 64 bytes.
  std::array<std::uint8_t, 64> raw_sign(std::span<const std::uint8_t> data) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::array<std::uint8_t, 32> public_{};
  minisign::KeyId key_id_{};
};

// Copies the characters as bytes, without a terminator.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace tarvex::updater::testing
