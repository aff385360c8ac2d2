/*
 * Walks a replay's tracker event stream once, writing scores, awards, talents and heroes into the
 * caller's match players and gathering a TrackerAnalysis of bans, picks, team level-ups, hero
 * deaths, structure deaths, camp captures and XP breakdowns. analyze_tracker_events opens the
 * stream and analyze_events pulls it item by item. Pass::wanted rejects most events on the raw
 * value, so only the rest are converted to JSON and dispatched by Pass::handle on their event
 * name. Pass keeps the player-number map, which setup events refine and later score and stat
 * events resolve through, and the structures born so far, so their deaths can be matched by unit
 * tag. A stream error ends the walk with the last game loop in the message, and a stream with no
 * score result event fails with no_scoreboard.
 */
#include "replay_parser/tracker.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "model.h"
#include "replay_parser/replay_parser.h"
#include "unicode.h"

namespace tarvex::tracker {

using replay_parser::MatchPlayer;
using replay_parser::ReplayParseError;

namespace {

constexpr std::string_view kPrefix = "NNet.Replay.Tracker.";

// Null for a missing value or a non-object, so lookups can be chained without checks at each step.
const json::Value* member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(name);
}
std::optional<std::int64_t> as_signed(const json::Value* v) { return v ? v->as_i64() : std::nullopt; }
std::optional<std::uint64_t> as_unsigned(const json::Value* v) { return v ? v->as_u64() : std::nullopt; }
std::optional<std::string> as_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}
const json::Value* as_array(const json::Value* v) { return v != nullptr && v->is_array() ? v : nullptr; }

// Stat entries are {m_key, m_value}; only the entry found is used, even when
// its value does not read.
const json::Value* last_entry(const json::Value* entries, std::string_view key) {
  if (entries == nullptr) return nullptr;
  const auto& list = entries->as_array();
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (as_text(member(&*it, "m_key")) == key) return &*it;
  return nullptr;
}
const json::Value* first_entry(const json::Value* entries, std::string_view key) {
  if (entries == nullptr) return nullptr;
  for (const auto& e : entries->as_array())
    if (as_text(member(&e, "m_key")) == key) return &e;
  return nullptr;
}
const json::Value* entry_value(const json::Value* entry) { return member(entry, "m_value"); }

// Game loops to whole seconds, with negatives and zero giving 0 and very large values clamped; for
// example loop 3200 gives 200.
std::uint32_t seconds_of(std::int64_t loop) {
  if (loop <= 0) return 0;
  auto secs = loop / replay_parser::GAME_LOOPS_PER_SECOND;
  return secs > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(secs);
}

// Keeps the low byte only, so 257 becomes 1; player numbers, slots, levels and teams are all
// stored this narrow.
std::uint8_t low8(std::uint64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

std::string repaired_text(const json::Value& event, std::string_view name) {
  return model::repair_text(as_text(member(&event, name)).value_or(""));
}

// Views the byte payload as text without a copy, valid only while the value lives.
std::string_view bytes_view(const quarn_replay::Value& v) {
  const auto& b = v.as_bytes();
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Score names copied straight into MatchPlayer fields; score stops at the first name that matches.
constexpr std::pair<std::string_view, std::int64_t MatchPlayer::*> kCounters[] = {
    {"SoloKill", &MatchPlayer::solo_kills},
    {"Assists", &MatchPlayer::assists},
    {"Deaths", &MatchPlayer::deaths},
    {"Takedowns", &MatchPlayer::takedowns},
    {"HeroDamage", &MatchPlayer::hero_damage},
    {"SiegeDamage", &MatchPlayer::siege_damage},
    {"StructureDamage", &MatchPlayer::structure_damage},
    {"Healing", &MatchPlayer::healing},
    {"SelfHealing", &MatchPlayer::self_healing},
    {"DamageTaken", &MatchPlayer::damage_taken},
    {"ExperienceContribution", &MatchPlayer::experience_contribution},
    {"TimeSpentDead", &MatchPlayer::time_spent_dead},
    {"MercCampCaptures", &MatchPlayer::merc_camp_captures},
    {"SpellDamage", &MatchPlayer::spell_damage},
    {"PhysicalDamage", &MatchPlayer::physical_damage},
    {"TeamfightHeroDamage", &MatchPlayer::teamfight_hero_damage},
    {"TeamfightDamageTaken", &MatchPlayer::teamfight_damage_taken},
    {"TeamfightHealingDone", &MatchPlayer::teamfight_healing_done},
    {"ProtectionGivenToAllies", &MatchPlayer::protection_given_to_allies},
    {"TimeCCdEnemyHeroes", &MatchPlayer::time_cc_enemy_heroes},
    {"TimeStunningEnemyHeroes", &MatchPlayer::time_stunning_enemy_heroes},
    {"TimeRootingEnemyHeroes", &MatchPlayer::time_rooting_enemy_heroes},
    {"TimeSilencingEnemyHeroes", &MatchPlayer::time_silencing_enemy_heroes},
    {"RegenGlobes", &MatchPlayer::regen_globes},
    {"OutnumberedDeaths", &MatchPlayer::outnumbered_deaths},
    {"HighestKillStreak", &MatchPlayer::highest_kill_streak},
    {"EscapesPerformed", &MatchPlayer::escapes_performed},
    {"WatchTowerCaptures", &MatchPlayer::watch_tower_captures},
    {"TownKills", &MatchPlayer::town_kills},
};

// What a structure's death record needs from its birth: the death event carries only the unit tag
// and, optionally, a position.
struct BornStructure {
  std::string unit_type;
  std::string kind;
  std::uint8_t owner_team = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
};

class Pass {
 public:
  // Starts each player as number i+1 and as working slot + 1; later writes win, so one player's
  // slot key can be overwritten by a later player's ordinal key. SPlayerSetupEvent entries then
  // override these guesses.
  explicit Pass(std::vector<MatchPlayer>& players) : players_(players) {
    for (std::size_t i = 0; i < players_.size(); ++i) {
      numbers_[low8(i + 1)] = i;
      numbers_[low8(std::uint64_t(players_[i].working_slot) + 1)] = i;
    }
  }

  // Only the events the analysis reads pay for the JSON conversion.
  static bool wanted(const quarn_replay::Value& event) {
    if (!event.is_struct()) return false;
    const auto* name_value = event.find("_event");
    if (name_value == nullptr || !name_value->is_bytes()) return false;
    std::string_view name = bytes_view(*name_value);
    if (!name.starts_with(kPrefix)) return false;
    name.remove_prefix(kPrefix.size());
    if (name == "SPlayerSetupEvent" || name == "SHeroBannedEvent" || name == "SHeroPickedEvent" ||
        name == "SHeroSwappedEvent" || name == "SScoreResultEvent" || name == "SUnitDiedEvent")
      return true;
    if (name == "SStatGameEvent") {
      const auto* stat = event.find("m_eventName");
      if (stat == nullptr) return false;
      // A stat name that is not bytes is kept, so handle, which reads the JSON form, decides.
      if (!stat->is_bytes()) return true;
      auto s = bytes_view(*stat);
      return s == "LevelUp" || s == "PlayerDeath" || s == "JungleCampCapture" || s == "PeriodicXPBreakdown" ||
             s == "EndOfGameTalentChoices";
    }
    if (name == "SUnitBornEvent") {
      const auto* type = event.find("m_unitTypeName");
      if (type == nullptr || !type->is_bytes()) return false;
      auto s = bytes_view(*type);
      // Text that is not valid UTF-8 cannot be checked here, so it is kept for unit_born to check
      // after repair.
      if (!unicode::is_valid_utf8(s)) return true;
      return model::structure_kind(unicode::trim(s)).has_value();
    }
    return false;
  }

  void handle(const json::Value& event) {
    // Every handled event sets the current loop and seconds first, and all records built by the
    // handlers take them; a missing game loop counts as 0.
    loop_ = as_signed(member(&event, "_gameloop")).value_or(0);
    seconds_ = seconds_of(loop_);
    auto name = as_text(member(&event, "_event")).value_or("");
    if (!std::string_view(name).starts_with(kPrefix)) return;
    std::string_view kind = std::string_view(name).substr(kPrefix.size());
    if (kind == "SPlayerSetupEvent") player_setup(event);
    else if (kind == "SHeroBannedEvent") hero_banned(event);
    else if (kind == "SHeroPickedEvent") hero_picked(event);
    else if (kind == "SHeroSwappedEvent") hero_swapped(event);
    else if (kind == "SScoreResultEvent") score_result(event);
    else if (kind == "SUnitBornEvent") unit_born(event);
    else if (kind == "SUnitDiedEvent") unit_died(event);
    else if (kind == "SStatGameEvent") stat_event(event);
  }

  // The loop of the last converted event, used to place a stream error.
  std::int64_t last_loop() const { return loop_; }

  // Without any score result event there is no scoreboard and the whole pass fails. The result is
  // moved out, so this is called once.
  std::expected<TrackerAnalysis, ReplayParseError> finish() {
    if (!scoreboard_) return std::unexpected(ReplayParseError::no_scoreboard());
    return std::move(result_);
  }

 private:
  std::optional<std::size_t> resolve(std::uint64_t number) const {
    return resolve_player(number, numbers_, players_.size());
  }

  // Maps the event's player id to the player whose working slot equals the slot id, or else to the
  // slot id used as a plain index when it is in range; an event with neither match changes
  // nothing.
  void player_setup(const json::Value& e) {
    auto player_id = as_unsigned(member(&e, "m_playerId"));
    auto slot_id = as_unsigned(member(&e, "m_slotId"));
    if (!player_id || !slot_id) return;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < players_.size() && !index; ++i)
      if (players_[i].working_slot == low8(*slot_id)) index = i;
    if (!index && *slot_id < players_.size()) index = static_cast<std::size_t>(*slot_id);
    if (index) numbers_[low8(*player_id)] = *index;
  }

  void hero_banned(const json::Value& e) {
    std::string hero = repaired_text(e, "m_hero");
    std::uint8_t team = low8(as_unsigned(member(&e, "m_controllingTeam")).value_or(0));
    // The controlling team is read as one-based and stored zero-based: 2 becomes 1, while 1 and a
    // missing 0 both become 0.
    if (team > 0) --team;
    if (model::is_draft_setting_value(hero)) return;
    result_.bans.push_back({std::move(hero), team});
  }

  void hero_picked(const json::Value& e) {
    std::string hero = repaired_text(e, "m_hero");
    std::uint8_t player = low8(as_unsigned(member(&e, "m_controllingPlayer")).value_or(0));
    if (hero.empty()) return;
    // One-based pick order, counted only over picks with a hero name; it is 8-bit.
    ++picks_;
    auto owner = std::find_if(players_.begin(), players_.end(),
                              [&](const MatchPlayer& p) { return p.working_slot == player; });
    // The picker's team comes from the player whose working slot matches; otherwise slots 5 and up
    // count as team 1.
    std::uint8_t team = owner != players_.end() ? owner->team : (player >= 5 ? 1 : 0);
    result_.picks.push_back({std::move(hero), picks_, player, team});
  }

  void hero_swapped(const json::Value& e) {
    std::string hero = repaired_text(e, "m_hero");
    std::uint8_t player = low8(as_unsigned(member(&e, "m_newControllingPlayer")).value_or(0));
    if (hero.empty()) return;
    // Every earlier pick of the swapped hero is reassigned to the new controller.
    for (auto& pick : result_.picks)
      if (pick.hero == hero) pick.player = player;
  }

  void score_result(const json::Value& e) {
    // Set before the list is read, so a score result event with no instance list still counts as a
    // scoreboard.
    scoreboard_ = true;
    const json::Value* instances = as_array(member(&e, "m_instanceList"));
    if (instances == nullptr) return;
    for (const auto& instance : instances->as_array()) {
      auto name = as_text(member(&instance, "m_name")).value_or("");
      const json::Value* rows = as_array(member(&instance, "m_values"));
      if (name.empty() || rows == nullptr || rows->as_array().empty()) continue;
      const auto& list = rows->as_array();
      for (std::size_t j = 0; j < list.size(); ++j) {
        // Row j belongs to player number j+1, taken through the number map, or to index j when
        // that number is unmapped; row 0 is looked up as number 1.
        std::size_t index = numbers_[low8(j + 1)].value_or(j);
        if (index >= players_.size()) continue;
        const json::Value& row = list[j];
        if (!row.is_array() || row.as_array().empty()) continue;
        // Only the last value in a player's row is used.
        auto v = as_signed(member(&row.as_array().back(), "m_value"));
        if (!v) continue;
        score(players_[index], name, *v);
      }
    }
  }

  // Every score is kept by name in scores. A value of 1 on an award score adds its display name
  // once; the MVP score always makes the top award "MVP", and any other award becomes the top
  // award only when none is set yet.
  static void score(MatchPlayer& p, const std::string& name, std::int64_t v) {
    p.scores[name] = v;
    if (v == 1) {
      if (auto award = model::award_name(name)) {
        std::string display(*award);
        if (std::find(p.awards.begin(), p.awards.end(), display) == p.awards.end()) p.awards.push_back(display);
        if (name == "EndOfGameAwardMVPBoolean" || name == "EndOfMatchAwardMVPBoolean") {
          p.is_mvp = true;
          p.top_award = "MVP";
        } else if (!p.top_award) {
          p.top_award = display;
        }
      }
    }
    for (const auto& [counter, field] : kCounters)
      if (counter == name) {
        p.*field = v;
        return;
      }
    // Names such as Tier3Talent, exactly eleven characters, store a positive value in tier index
    // 2; zero or negative values leave the tier empty.
    if (name.size() == 11 && name.starts_with("Tier") && name.ends_with("Talent") && name[4] >= '1' && name[4] <= '7') {
      if (v > 0) p.talent_tiers[static_cast<std::size_t>(name[4] - '1')] = low8(static_cast<std::uint64_t>(v));
    }
  }

  void unit_born(const json::Value& e) {
    std::string type = repaired_text(e, "m_unitTypeName");
    auto kind = model::structure_kind(type);
    // Only unit types that model::structure_kind recognises are tracked.
    if (!kind) return;
    auto index = as_signed(member(&e, "m_unitTagIndex")).value_or(0);
    auto recycle = as_signed(member(&e, "m_unitTagRecycle")).value_or(0);
    auto owner = as_signed(member(&e, "m_upkeepPlayerId"));
    if (!owner) owner = as_signed(member(&e, "m_controlPlayerId"));
    // The upkeep player wins over the control player; with neither, 11 is assumed, which gives
    // team 0. Owners 6 to 10 and 12 give team 1, so owner 7 is team 1 and owner 3 is team 0.
    std::int64_t o = owner.value_or(11);
    std::uint8_t owner_team = (o == 12 || (o >= 6 && o <= 10)) ? 1 : 0;
    // Keyed by tag index and recycle count, so a later birth with the same tag replaces the
    // earlier record.
    structures_[{index, recycle}] = BornStructure{std::move(type), std::string(*kind), owner_team,
                                                  as_signed(member(&e, "m_x")).value_or(0),
                                                  as_signed(member(&e, "m_y")).value_or(0)};
  }

  void unit_died(const json::Value& e) {
    auto index = as_signed(member(&e, "m_unitTagIndex")).value_or(0);
    auto recycle = as_signed(member(&e, "m_unitTagRecycle")).value_or(0);
    auto it = structures_.find({index, recycle});
    // Deaths of units not recorded as structures at birth are ignored.
    if (it == structures_.end()) return;
    const auto& born = it->second;
    // The death position falls back to the birth position, and the second team value is always the
    // owner's opposite.
    result_.structure_deaths.push_back({born.kind, born.unit_type, loop_, as_signed(member(&e, "m_x")).value_or(born.x),
                                        as_signed(member(&e, "m_y")).value_or(born.y), seconds_, born.owner_team,
                                        static_cast<std::uint8_t>(born.owner_team == 0 ? 1 : 0)});
  }

  void stat_event(const json::Value& e) {
    auto name = as_text(member(&e, "m_eventName"));
    if (!name) return;
    const json::Value* ints = as_array(member(&e, "m_intData"));
    const json::Value* fixed = as_array(member(&e, "m_fixedData"));
    const json::Value* strings = as_array(member(&e, "m_stringData"));
    bool has_ints = ints != nullptr && !ints->as_array().empty();
    if (*name == "LevelUp") {
      if (!has_ints) return;
      auto number = as_unsigned(entry_value(last_entry(ints, "PlayerID")));
      auto level = as_unsigned(entry_value(last_entry(ints, "Level")));
      // A zero level after truncation is dropped, as is an event without a player id or level.
      if (!number || !level || low8(*level) == 0) return;
      auto index = resolve(*number);
      // An unresolved player number of 6 or more is taken as team 1.
      std::uint8_t team = index ? players_[*index].team : (low8(*number) >= 6 ? 1 : 0);
      std::uint8_t lvl = low8(*level);
      // Only the first event for each team and level is recorded, so later players reaching the
      // same level add nothing.
      for (const auto& up : result_.team_level_ups)
        if (up.team == team && up.level == lvl) return;
      result_.team_level_ups.push_back({loop_, seconds_, team, lvl});
    } else if (*name == "PlayerDeath") {
      if (!has_ints) return;
      auto number = as_unsigned(entry_value(last_entry(ints, "PlayerID")));
      if (!number) return;
      auto killers = killing_players(ints);
      auto index = resolve(*number);
      // A death whose victim cannot be resolved is dropped; killers that cannot be resolved are
      // left out by killer_refs.
      if (!index) return;
      const MatchPlayer& victim = players_[*index];
      result_.hero_deaths.push_back({victim.hero, killer_refs(killers, numbers_, players_), loop_,
                                     fixed_data_value(fixed, "PositionX").value_or(0),
                                     fixed_data_value(fixed, "PositionY").value_or(0), seconds_, victim.working_slot,
                                     victim.team});
    } else if (*name == "JungleCampCapture") {
      auto team_value = fixed_data_value(fixed, "TeamID");
      // A TeamID of 2 or more is team 1; 1, lower values or a missing TeamID are team 0.
      std::uint8_t team = team_value && *team_value >= 2 ? 1 : 0;
      std::string camp_type = "Mercenary Camp";
      if (auto t = as_text(entry_value(first_entry(strings, "CampType")))) camp_type = model::repair_text(*t);
      // The camp id stays empty when no CampID entry reads.
      auto camp_id = as_signed(entry_value(first_entry(ints, "CampID")));
      result_.camp_captures.push_back({camp_id, std::move(camp_type), loop_, seconds_, team});
    } else if (*name == "PeriodicXPBreakdown") {
      auto team_value = as_signed(entry_value(last_entry(ints, "Team")));
      XpBreakdown b;
      b.game_loop = loop_;
      b.seconds = seconds_;
      b.team = team_value && *team_value >= 2 ? 1 : 0;
      // The team level defaults to 1, and the total is the sum of the five parts, each 0 when
      // missing.
      b.team_level = low8(as_unsigned(entry_value(last_entry(ints, "TeamLevel"))).value_or(1));
      b.minion_xp = fixed_data_value(fixed, "MinionXP").value_or(0);
      b.creep_xp = fixed_data_value(fixed, "CreepXP").value_or(0);
      b.structure_xp = fixed_data_value(fixed, "StructureXP").value_or(0);
      b.hero_xp = fixed_data_value(fixed, "HeroXP").value_or(0);
      b.trickle_xp = fixed_data_value(fixed, "TrickleXP").value_or(0);
      b.total_xp = b.minion_xp + b.creep_xp + b.structure_xp + b.hero_xp + b.trickle_xp;
      result_.xp_breakdowns.push_back(b);
    } else if (*name == "EndOfGameTalentChoices") {
      if (!has_ints) return;
      auto number = as_unsigned(entry_value(last_entry(ints, "PlayerID")));
      if (!number) return;
      auto index = resolve(*number);
      if (!index || strings == nullptr) return;
      talent_choices(players_[*index], *strings);
    }
  }

  void talent_choices(MatchPlayer& p, const json::Value& strings) {
    // Both tier numbers 1 to 7 and hero levels 10, 13, 16 and 20 are accepted; "Tier 16 Choice"
    // and "Tier 6 Choice" both go to index 5.
    static const std::map<std::string_view, std::size_t> kTiers = {
        {"Tier 1 Choice", 0},  {"Tier 2 Choice", 1},  {"Tier 3 Choice", 2},  {"Tier 4 Choice", 3},
        {"Tier 5 Choice", 4},  {"Tier 6 Choice", 5},  {"Tier 7 Choice", 6},  {"Tier 10 Choice", 3},
        {"Tier 13 Choice", 4}, {"Tier 16 Choice", 5}, {"Tier 20 Choice", 6}};
    for (const auto& entry : strings.as_array()) {
      auto key = as_text(member(&entry, "m_key")).value_or("");
      auto value = unicode::trim(as_text(member(&entry, "m_value")).value_or(""));
      if (value.empty()) continue;
      // The hero named here overrides the player's hero, and MapName overrides the analysis map
      // name; empty values never override.
      if (key == "Hero") {
        p.hero = model::repair_text(value);
      } else if (key == "MapName") {
        result_.map_name = model::repair_text(value);
      } else if (auto tier = kTiers.find(key); tier != kTiers.end()) {
        p.talent_names[tier->second] = model::repair_text(value);
      }
    }
  }

  std::vector<MatchPlayer>& players_;
  // Player number (low byte) to index in players_, filled by the constructor and by player_setup.
  PlayerNumberMap numbers_{};
  // Structures born so far, by unit tag index and recycle count; entries are never removed.
  std::map<std::pair<std::int64_t, std::int64_t>, BornStructure> structures_;
  TrackerAnalysis result_;
  std::uint8_t picks_ = 0;
  bool scoreboard_ = false;
  // Game loop and whole seconds of the event being handled.
  std::int64_t loop_ = 0;
  std::uint32_t seconds_ = 0;
};

}  // namespace

// A mapped number gives its index; an unmapped one gives number minus 1, with 0 giving 0. In a
// ten-player match, unmapped 3 gives index 2, and 11 gives 10, which is out of range and so
// nothing.
std::optional<std::size_t> resolve_player(std::uint64_t number, const PlayerNumberMap& map, std::size_t player_count) {
  std::uint8_t key = low8(number);
  std::size_t index = map[key] ? *map[key] : (key == 0 ? 0 : key - 1);
  if (index < player_count) return index;
  return std::nullopt;
}

// Uses the first entry with the key and divides by FIXED_POINT_SCALE with integer division, so
// fractions are truncated toward zero.
std::optional<std::int64_t> fixed_data_value(const json::Value* entries, std::string_view key) {
  if (entries == nullptr || !entries->is_array()) return std::nullopt;
  auto v = as_signed(entry_value(first_entry(entries, key)));
  if (!v) return std::nullopt;
  return *v / FIXED_POINT_SCALE;
}

// Collects every KillingPlayer entry in order, not just the first, since a death can have several
// killers.
std::vector<std::uint8_t> killing_players(const json::Value* int_data) {
  std::vector<std::uint8_t> out;
  if (int_data == nullptr || !int_data->is_array()) return out;
  for (const auto& e : int_data->as_array()) {
    if (as_text(member(&e, "m_key")) != "KillingPlayer") continue;
    if (auto v = as_unsigned(entry_value(&e))) out.push_back(low8(*v));
  }
  return out;
}

// Hero and working slot of each resolvable killer, in input order; unresolvable numbers are
// skipped.
std::vector<KillerRef> killer_refs(std::span<const std::uint8_t> numbers, const PlayerNumberMap& map,
                                   const std::vector<MatchPlayer>& players) {
  std::vector<KillerRef> out;
  for (auto n : numbers)
    if (auto index = resolve_player(n, map, players.size()))
      out.push_back({players[*index].hero, players[*index].working_slot});
  return out;
}

std::expected<TrackerAnalysis, ReplayParseError> analyze_events(const EventSource& next,
                                                                std::vector<MatchPlayer>& players) {
  Pass pass(players);
  // Each item is either an event or a stream error; the loop ends when the source yields nothing.
  while (auto item = next()) {
    if (!*item)
      return std::unexpected(
          ReplayParseError::event_stream(fmt::format("{} (after game loop {})", item->error().display(), pass.last_loop())));
    // Rejected events skip the JSON conversion entirely.
    if (!Pass::wanted(**item)) continue;
    pass.handle(replay_parser::to_app_json(**item));
  }
  return pass.finish();
}

std::expected<TrackerAnalysis, ReplayParseError> analyze_tracker_events(const quarn_replay::Replay& replay,
                                                                        std::vector<MatchPlayer>& players) {
  auto stream = replay.tracker_events();
  if (!stream) return std::unexpected(ReplayParseError::event_stream(stream.error().display()));
  // The source borrows the stream by reference, so it is only valid while this call runs.
  EventSource next = [&stream]() { return stream->next(); };
  return analyze_events(next, players);
}

}  // namespace tarvex::tracker
