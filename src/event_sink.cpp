/*
 * Turns named app events into shell emits and works out which toon handles belong to the owner.
 * Both factories move their inputs into one shared const copy that the returned callable captures
 * by value, so every copy of that callable reads the same hooks or sources. The sink holds the
 * shell by reference, so the shell must outlive every copy of the sink. Owner-toon matching
 * lower-cases ASCII letters on both sides but returns the listed handles unchanged.
 */
#include "event_sink.h"

#include "logging.h"

namespace tarvex {

namespace {

// Only A to Z change, and bytes above 0x7F pass through as they are, so non-ASCII letters still
// compare case-sensitively.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// With no status hook nothing is sent, so an internal signal routed here is dropped completely.
void emit_watcher_status(platform::Shell& shell, const EventSinkHooks& hooks) {
  if (!hooks.current_watcher_status) {
    TLOG_DEBUG("event_sink", "No watcher status to send yet");
    return;
  }
  (void)shell.emit(WATCHER_STATUS_EVENT, hooks.current_watcher_status());
}

}  // namespace

void emit_app_event(platform::Shell& shell, const EventSinkHooks& hooks, std::string_view name,
                    const json::Value& payload) {
  // Internal signals never reach the page under their own names; what it
  // needs is the status they change.
  if (name == "auth-forbidden" || name == "daily-quota-changed") {
    emit_watcher_status(shell, hooks);
    return;
  }
  if (name == "upgrade-required") {
    emit_watcher_status(shell, hooks);
    if (hooks.start_update_check) hooks.start_update_check();
    return;
  }
  // A refused name or a failed emit is dropped: the emitter carries on.
  (void)shell.emit(name, payload);
}

EventSink make_event_sink(platform::Shell& shell, EventSinkHooks hooks) {
  auto shared = std::make_shared<const EventSinkHooks>(std::move(hooks));
  return [&shell, shared](std::string_view name, const json::Value& payload) {
    emit_app_event(shell, *shared, name, payload);
  };
}

void owner_toon_lookup_set(const std::vector<std::string>& texts, std::unordered_set<std::string>& set) {
  for (const auto& t : texts) set.insert(ascii_lower(t));
}

std::vector<std::string> retain_selected_toons(const std::vector<std::string>& handles,
                                               const std::unordered_set<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& h : handles)
    if (set.contains(ascii_lower(h))) out.push_back(h);
  return out;
}

// A missing hook or an unset folder gives an empty list. A selection that is present but empty
// also gives nothing. Only an absent selection falls back to the listing, capped at
// AUTO_OWNER_TOONS_MAX: 10 listed handles are all returned, while 11 give an empty list.
std::vector<std::string> owner_toon_provider(const OwnerToonSources& sources) {
  if (!sources.effective_replay_directory || !sources.toon_handles_under) return {};
  std::optional<std::vector<std::string>> selected;
  if (sources.selected_owner_toons) selected = sources.selected_owner_toons();
  auto folder = sources.effective_replay_directory();
  if (!folder) return {};
  std::vector<std::string> listed = sources.toon_handles_under(*folder);
  if (!selected) {
    // Too many accounts on this machine to guess which are the owner's.
    if (listed.size() <= AUTO_OWNER_TOONS_MAX) return listed;
    return {};
  }
  std::unordered_set<std::string> wanted;
  owner_toon_lookup_set(*selected, wanted);
  return retain_selected_toons(listed, wanted);
}

OwnerToonProviderFn make_owner_toon_provider(OwnerToonSources sources) {
  auto shared = std::make_shared<const OwnerToonSources>(std::move(sources));
  return [shared] { return owner_toon_provider(*shared); };
}

}  // namespace tarvex
