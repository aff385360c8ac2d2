/*
 * Keeps the shared active lobby current from two sources: the scout service's answer for a
 * detected battle lobby, and the `.StormSave` file of the live match. lobby_scout_lookup publishes
 * a loading lobby at once, then stores the service's answer unless another lobby became active in
 * the meantime; merge_scout_response carries over the mode, map, heroes and teams the earlier
 * entry already held. enrich_from_save waits until the save's size holds still and skips a file
 * whose recorded identity is unchanged. It then reads the save with retries and folds it in
 * through merge_save_lobby, emitting an update only when something changed. enrich_from_save_task
 * releases the save's in-flight mark whether the enrichment returns or throws.
 */
#include "watcher/lobby_lookup.h"

#include <sys/stat.h>

#include <utility>

#include "logging.h"
#include "platform/proc.h"
#include "unicode.h"

namespace tarvex::watcher {

namespace fs = std::filesystem;

namespace {

// Modes the service also knows by name: a mode read from the match itself
// beats the service's guess.
bool is_named_mode(std::string_view mode) { return mode == "ARAM" || mode == "Quick Match" || mode == "Storm League"; }

void emit(const LobbyApp& app, std::string_view event, const json::Value& payload) {
  if (app.emit) app.emit(event, payload);
}

// "Name#1234" and " name " pair: the part before "#", trimmed, lower-cased.
std::string name_key(std::string_view name) {
  std::string trimmed = unicode::trim(name);
  std::string_view head(trimmed);
  // With " Name#1234 ": trimmed to "Name#1234", cut to "Name", trimmed again and lowered to
  // "name". A name without "#" is only trimmed and lowered.
  if (auto hash = head.find('#'); hash != std::string_view::npos) head = head.substr(0, hash);
  return unicode::to_lower(unicode::trim(head));
}

Instant wall_instant(const rt::Clock& clock) {
  return Instant{std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now())};
}

}  // namespace

// stat follows links. None when stat fails. The size is filled in for any file type, so callers
// check `regular` themselves.
std::optional<FileFacts> file_facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.size = static_cast<std::uint64_t>(st.st_size);
  // A modification time before the epoch leaves has_modified false and the time fields unset.
  if (st.st_mtim.tv_sec >= 0) {
    f.has_modified = true;
    f.modified_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    f.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return f;
}

// Copies only the identifying fields. Hero is left empty, for merge_scout_response or the service
// to fill.
std::vector<LobbyPlayerScout> scout_players_from_lobby(const std::vector<LobbyPlayer>& players) {
  std::vector<LobbyPlayerScout> out;
  out.reserve(players.size());
  for (const auto& p : players) {
    LobbyPlayerScout s;
    s.battletag = p.battletag;
    s.party_id = p.party_id;
    s.slot = p.slot;
    s.team = p.team;
    s.party_size = p.party_size;
    out.push_back(std::move(s));
  }
  return out;
}

// Fills only gaps in `target` from `current`, and does nothing when the two describe different
// lobbies. Existing values in `target` are never overwritten, except a team.
void merge_scout_response(ActiveLobby& target, const ActiveLobby& current) {
  if (target.lobby_hash != current.lobby_hash) return;
  if (!target.detected_mode && current.detected_mode) {
    target.detected_mode = current.detected_mode;
    if (is_named_mode(*target.detected_mode)) target.recommended_mode = *target.detected_mode;
  }
  if (!target.game_map && current.game_map) target.game_map = current.game_map;
  if (target.players.empty() || current.players.empty()) return;
  for (auto& tp : target.players) {
    const LobbyPlayerScout* found = nullptr;
    // Players are matched by battletag, ignoring ASCII case. A player with no tag, or with no tag
    // match, falls back to the same slot.
    if (!tp.battletag.empty()) {
      for (const auto& cp : current.players)
        if (!cp.battletag.empty() && unicode::ascii_iequals(cp.battletag, tp.battletag)) {
          found = &cp;
          break;
        }
    }
    if (!found) {
      for (const auto& cp : current.players)
        if (cp.slot == tp.slot) {
          found = &cp;
          break;
        }
    }
    if (!found) continue;
    if (!tp.hero && found->hero) tp.hero = found->hero;
    // A team is only taken from a player whose hero shows it was read from the match.
    if (found->hero && found->team <= 1 && found->team != tp.team) tp.team = found->team;
  }
}

// Pairs lobby players with save players by name key. The first pass requires the same team and the
// second ignores teams, so same-team matches are preferred and no save player is used twice. With
// fewer than two pairs, nothing is changed and the result is false. Returns whether any field
// changed.
bool merge_save_lobby(ActiveLobby& active, const replay_parser::SaveLobby& save) {
  std::vector<std::string> active_keys, save_keys;
  for (const auto& p : active.players) active_keys.push_back(name_key(p.battletag));
  for (const auto& p : save.players) save_keys.push_back(name_key(p.name));

  std::vector<std::optional<std::size_t>> partner(active.players.size());
  std::vector<bool> taken(save.players.size(), false);
  auto pair_pass = [&](bool same_team) {
    for (std::size_t a = 0; a < active.players.size(); ++a) {
      // A player whose battletag yields an empty key is never paired.
      if (partner[a] || active_keys[a].empty()) continue;
      for (std::size_t s = 0; s < save.players.size(); ++s) {
        if (taken[s] || save_keys[s] != active_keys[a]) continue;
        if (same_team && save.players[s].team_id != active.players[a].team) continue;
        partner[a] = s;
        taken[s] = true;
        break;
      }
    }
  };
  pair_pass(true);
  pair_pass(false);
  std::size_t pairs = 0;
  for (const auto& p : partner)
    if (p) ++pairs;
  if (pairs < 2) return false;

  bool changed = false;
  std::string map = unicode::trim(save.map_name);
  // "unknown" in any ASCII case counts as no value. The map is written only when it differs, so
  // `changed` stays false on a repeat read.
  if (!map.empty() && unicode::ascii_lower(map) != "unknown" && active.game_map != map) {
    active.game_map = map;
    changed = true;
  }
  std::string mode = unicode::trim(save.game_mode);
  if (!mode.empty() && unicode::ascii_lower(mode) != "unknown") {
    if (active.detected_mode != mode) {
      active.detected_mode = mode;
      changed = true;
    }
    if (is_named_mode(mode) && active.recommended_mode != mode) {
      active.recommended_mode = mode;
      changed = true;
    }
  }
  for (std::size_t a = 0; a < active.players.size(); ++a) {
    if (!partner[a]) continue;
    const auto& sp = save.players[*partner[a]];
    auto& ap = active.players[a];
    std::string hero = unicode::trim(sp.hero);
    if (!hero.empty() && ap.hero != hero) {
      ap.hero = hero;
      changed = true;
    }
    // Only team 0 or 1 is copied from the save.
    if (sp.team_id < 2 && sp.team_id != ap.team) {
      ap.team = sp.team_id;
      changed = true;
    }
  }
  return changed;
}

// Returns the lobby as finally built, even when it was not stored.
rt::Task<ActiveLobby> lobby_scout_lookup(replay_parser::BattleLobbyScan lobby, LobbyApp app, std::string source) {
  ActiveLobby initial;
  initial.lobby_hash = lobby.lobby_hash;
  initial.region = lobby.region;
  initial.detected_at = wall_instant(*app.clock);
  initial.source = source;
  initial.recommended_mode = std::string(tarvex_api::DEFAULT_RECOMMENDED_MODE);
  initial.players = scout_players_from_lobby(lobby.players);
  initial.loading = true;

  app.state->last_scout_request.set(ScoutLookupInput{lobby.lobby_hash, lobby.players, lobby.region});

  // Merging the existing entry first means a re-detection of the same lobby keeps the heroes and
  // mode already learned. With a different hash, nothing is merged and the new lobby replaces the
  // old.
  app.state->active_lobby.with([&](std::optional<ActiveLobby>& active) {
    if (active) merge_scout_response(initial, *active);
    // The first publication always wins: the newest detected lobby is shown.
    active = initial;
  });
  emit(app, LOBBY_UPDATED_EVENT, to_json(initial));

  // Navigation is requested only for a full live lobby with the setting on. No settings means no
  // navigation.
  if (source == "live" && lobby.players.size() == FULL_LOBBY_PLAYERS && app.settings &&
      app.settings().auto_open_lobby_scout)
    emit(app, NAVIGATE_TO_LOBBY_EVENT, json::Value());

  LobbyScoutRequest request{lobby.region, lobby.players, std::nullopt};
  auto call = app.api->lobby_scout_lookup(std::move(request));
  std::expected<tarvex_api::LobbyScoutResponse, std::string> answer = co_await std::move(call);

  ActiveLobby final_lobby;
  // On failure the players and mode of the initial lobby stay, with the error attached and loading
  // turned off.
  if (!answer) {
    TLOG_WARN("watcher", "Live lobby scout API lookup failed: {}", answer.error());
    final_lobby = initial;
    final_lobby.loading = false;
    final_lobby.error = answer.error();
  } else {
    final_lobby.lobby_hash = lobby.lobby_hash;
    final_lobby.region = lobby.region;
    final_lobby.detected_at = initial.detected_at;
    final_lobby.source = source;
    final_lobby.recommended_mode = answer->recommendedMode;
    // An empty player list from the service falls back to the players sent.
    final_lobby.players = answer->players.empty() ? initial.players : std::move(answer->players);
    final_lobby.loading = false;
  }

  // A lobby cleared while the service answered is set again from the answer. The update is emitted
  // only when the answer was stored.
  bool stored = app.state->active_lobby.with([&](std::optional<ActiveLobby>& active) {
    if (!active) {
      active = final_lobby;
      return true;
    }
    merge_scout_response(final_lobby, *active);
    // Another lobby became active while the service answered: keep it.
    if (active->lobby_hash != final_lobby.lobby_hash) return false;
    active = final_lobby;
    return true;
  });
  if (stored) emit(app, LOBBY_UPDATED_EVENT, to_json(final_lobby));
  co_return final_lobby;
}

// None when the file cannot be read within the byte bound or does not parse as a save.
std::optional<replay_parser::SaveLobby> read_save_lobby_bounded(const fs::path& path) {
  auto file = platform::read_small_file(path, platform::LOBBY_FILE_MAX_BYTES);
  if (!file) return std::nullopt;
  auto lobby = replay_parser::read_save_lobby(std::move(file->bytes));
  if (!lobby) return std::nullopt;
  return std::move(*lobby);
}

// True only when the active lobby changed and the update was emitted. Every early exit returns
// false.
rt::Task<bool> enrich_from_save(LobbyApp app, fs::path path, std::optional<rt::CancellationToken> cancel) {
  auto facts_of = [path] { return file_facts(path); };
  auto first_job = run_job<FileFacts>(app.blocking, facts_of);
  std::optional<FileFacts> first = co_await std::move(first_job);
  if (!first || !first->regular || first->size < MIN_SAVE_BYTES) co_return false;

  // A cancelled wait ends the enrichment.
  auto settle = app.clock->sleep_for(SAVE_SETTLE_MS, cancel);
  if (!co_await std::move(settle)) co_return false;

  auto second_job = run_job<FileFacts>(app.blocking, facts_of);
  std::optional<FileFacts> second = co_await std::move(second_job);
  // Still being written: a later event or pass offers it again.
  if (!second || !second->regular || second->size < MIN_SAVE_BYTES || second->size != first->size) co_return false;

  // Size plus the modification time of the second look, or of the first when only that one has a
  // time. The time stays 0 when neither has one.
  SaveFileIdentity identity{0, 0, second->size};
  if (second->has_modified) {
    identity.modified_secs = second->modified_secs;
    identity.modified_nanos = second->modified_nanos;
  } else if (first->has_modified) {
    identity.modified_secs = first->modified_secs;
    identity.modified_nanos = first->modified_nanos;
  }
  // The same path with the same size and time was already folded in, so it is skipped.
  bool seen = app.state->save_files_seen.with([&](const auto& m) {
    auto it = m.find(path);
    return it != m.end() && it->second == identity;
  });
  if (seen) co_return false;

  std::optional<replay_parser::SaveLobby> save;
  // Up to SAVE_READ_ATTEMPTS reads, with a wait between reads but not after the last one.
  for (int attempt = 1; attempt <= SAVE_READ_ATTEMPTS; ++attempt) {
    auto read = run_job<replay_parser::SaveLobby>(app.blocking, [path] { return read_save_lobby_bounded(path); });
    save = co_await std::move(read);
    if (save) break;
    if (attempt < SAVE_READ_ATTEMPTS) {
      auto wait = app.clock->sleep_for(SAVE_READ_RETRY_MS, cancel);
      if (!co_await std::move(wait)) co_return false;
    }
  }
  if (!save) co_return false;

  std::optional<ActiveLobby> changed;
  bool active = app.state->active_lobby.with([&](std::optional<ActiveLobby>& lobby) {
    if (!lobby) return false;
    if (merge_save_lobby(*lobby, *save)) changed = *lobby;
    return true;
  });
  // Without an active lobby the save is not recorded, so it can be read again later.
  if (!active) co_return false;

  // At the cap the whole map is cleared, which bounds its size but lets older saves be read again.
  app.state->save_files_seen.with([&](auto& m) {
    if (m.size() >= SAVES_SEEN_MAX) m.clear();
    m[path] = identity;
  });

  if (!changed) co_return false;
  TLOG_INFO("watcher", "Enriched active lobby from .StormSave (mode={}, map={})",
            debug_optional(changed->detected_mode), debug_optional(changed->game_map));
  emit(app, LOBBY_UPDATED_EVENT, to_json(*changed));
  co_return true;
}

// The in-flight mark is released on both the normal and the throwing path, and the exception still
// propagates.
rt::Task<void> enrich_from_save_task(LobbyApp app, fs::path path) {
  auto state = app.state;
  try {
    auto run = enrich_from_save(std::move(app), path, std::nullopt);
    (void)co_await std::move(run);
  } catch (...) {
    state->release_save_file(path);
    throw;
  }
  state->release_save_file(path);
}

}  // namespace tarvex::watcher
