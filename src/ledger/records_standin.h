/*
 * Declares the records the ledger reads from an upload: a skip reason with its stored word, an
 * upload status made of a type, a message and a reason, and an upload result holding the file's
 * identity, its status and optional match details. The JSON form of a result carries only its
 * identity.
 */
#pragma once
// Temporary stand-in for the shared boundary records until they land; only
// what the ledger touches.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tarvex {

enum class SkipReason : std::uint8_t {
  Brawl,
  OldPatch,
  ServerSkipped,
  UnsupportedPatch,
  UnknownMode,
  DisallowedMode,
  NoWinner,
  TooLarge,
};

// Maps each reason to its lower-case word; a value outside the enumerators falls out of the switch
// and reads as "old_patch", the same word as the default reason.
inline std::string_view skip_reason_word(SkipReason r) {
  switch (r) {
    case SkipReason::Brawl: return "brawl";
    case SkipReason::OldPatch: return "old_patch";
    case SkipReason::ServerSkipped: return "server_skipped";
    case SkipReason::UnsupportedPatch: return "unsupported_patch";
    case SkipReason::UnknownMode: return "unknown_mode";
    case SkipReason::DisallowedMode: return "disallowed_mode";
    case SkipReason::NoWinner: return "no_winner";
    case SkipReason::TooLarge: return "too_large";
  }
  return "old_patch";
}

struct UploadStatus {
  enum class Type : std::uint8_t {
    Queued,
    Duplicate,
    InFlight,
    Skipped,
    Rejected,
    RateLimited,
    Unauthorized,
    Forbidden,
    Error,
    Success,
    Unreadable,
  };
  Type type = Type::Queued;
  std::string message;
  SkipReason reason = SkipReason::OldPatch;

  // The defaulted equality compares type, message and reason member by member, so two statuses of
  // the same type differ when their messages or reasons differ, even when the reason does not
  // apply to that type.
  friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

struct UploadResult {
  std::string id;
  std::string file_name;
  std::string file_hash;
  std::optional<std::string> fingerprint;
  UploadStatus tarvex_status;
  std::optional<std::string> map_name;
  std::optional<std::string> game_result;
  std::optional<std::uint32_t> game_length_secs;
  std::optional<std::string> player_hero;
  std::optional<bool> player_winner;
  std::chrono::system_clock::time_point uploaded_at;
  bool batch_mode = false;
};

// Only the id, file name and file hash go into the object; the status, match details, timestamp
// and batch flag are not written.
inline json::Value to_json(const UploadResult& r) {
  json::Value v = json::Value::object();
  v.add("id", r.id);
  v.add("file_name", r.file_name);
  v.add("file_hash", r.file_hash);
  return v;
}

}  // namespace tarvex
