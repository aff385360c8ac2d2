#pragma once
// The events the back end sends the page without being asked, by name, and
// the one way commands emit them: fire and forget, a failed emit is dropped.

#include <string_view>

#include "json/json.h"
#include "platform/shell.h"

namespace tarvex::commands {

inline constexpr std::string_view UPLOAD_PROGRESS = "upload-progress";
inline constexpr std::string_view UPLOAD_ERROR = "upload-error";
inline constexpr std::string_view UPLOAD_SUCCESS = "upload-success";
inline constexpr std::string_view REPLAY_PROCESSED = "replay-processed";
inline constexpr std::string_view HISTORY_CHANGED = "history-changed";  // null payload
inline constexpr std::string_view HISTORY_CLEARED = "history-cleared";  // null payload
inline constexpr std::string_view SCAN_PROGRESS = "scan-progress";
inline constexpr std::string_view SCAN_COMPLETE = "scan-complete";
inline constexpr std::string_view SCAN_CANCELLED = "scan-cancelled";  // null payload
inline constexpr std::string_view WATCHER_STATUS_CHANGED = "watcher-status-changed";
inline constexpr std::string_view CONFIG_CHANGED = "config-changed";
inline constexpr std::string_view UPDATE_STATUS = "update-status";
inline constexpr std::string_view UPDATE_POSTPONED = "update-postponed";
inline constexpr std::string_view LOBBY_UPDATED = "lobby-updated";
inline constexpr std::string_view NAVIGATE_TO_LOBBY = "navigate-to-lobby";  // null payload
inline constexpr std::string_view REPLAY_DETECTED = "replay-detected";

// Sends the event to every listener of the page; nothing waits for it and
// a failure is ignored, as every emitter does.
inline void emit_event(platform::Shell& shell, std::string_view name, const json::Value& payload) {
  (void)shell.emit(name, payload);
}

}  // namespace tarvex::commands
