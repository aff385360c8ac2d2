/*
 * Reads the game's replay archives, save files and lobby files and turns them into the app's
 * records: a ReplaySummary for uploads, a SaveLobby, a BattleLobbyScan of BattleTags and parties,
 * and a full MatchAnalysis. Each archive section is decoded by quarn_replay, converted to the
 * app's JSON form by to_app_json, and then read through null-propagating member lookups. In these
 * lookups a missing or mistyped member counts as absent rather than as an error. parse_replay and
 * parse_summary share summarize, so both give the same summary; parse_summary decodes only the
 * picked members. build_match_analysis takes a ParsedReplay with whole init data, optionally with
 * a lobby scan of the same archive, and merges both with the tracker events.
 */
#include "replay_parser/replay_parser.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "platform/crypto.h"
#include "platform/bounded_file.h"
#include "model.h"
#include "quarn_replay/decoder.h"
#include "quarn_replay/mpq.h"
#include "quarn_replay/protocol.h"
#include "unicode.h"

namespace tarvex::replay_parser {

namespace {

// The largest 32-bit value. protocol_for_build is given it to obtain the newest embedded protocol,
// and protocol_of_archive uses it as the upper bound on a header's build.
constexpr std::uint32_t kNewestBuild = 4294967295u;

// Lookups on the JSON form: a failed step anywhere counts as absent.
const json::Value* member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->find(name);
}
const json::Value* member(const json::Value& v, std::string_view name) { return member(&v, name); }

std::optional<std::int64_t> as_signed(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_i64();
}
std::optional<std::uint64_t> as_unsigned(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}
// Only JSON strings count as text; a number or object under the name reads as absent.
std::optional<std::string> as_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}
const json::Value* as_array(const json::Value* v) { return v != nullptr && v->is_array() ? v : nullptr; }

// Paths in log lines are forced into valid UTF-8, so a path that is not valid UTF-8 cannot corrupt
// the message.
std::string display_path(const std::filesystem::path& path) { return unicode::to_valid_utf8(path.string()); }



// The player list of the details: m_playerList, else m_playerDetails.
const json::Value* player_list(const json::Value& details) {
  // A member m_playerList that is present but not an array falls through to m_playerDetails.
  if (auto* list = as_array(member(details, "m_playerList"))) return list;
  return as_array(member(details, "m_playerDetails"));
}

// m_toon wins whenever it is present, whatever its kind; m_bnetId is read only without it.
const json::Value* toon_object(const json::Value& entry) {
  if (auto* toon = member(entry, "m_toon")) return toon;
  return member(entry, "m_bnetId");
}

// Builds the match fingerprint. The positive account ids of all players are sorted, written as
// decimal digits one after another, and followed by the lobby random value. The MD5 of that text
// is formatted as a GUID. For example, ids 12 and 3 with random value 7 hash the text "3127". An
// empty result means no usable id was found.
std::string fingerprint_of(const json::Value* players, const json::Value& init_data,
                           const std::filesystem::path& path) {
  std::vector<std::int64_t> ids;
  if (players != nullptr) {
    for (const auto& entry : players->as_array()) {
      // Only when the toon id is missing altogether does the Battle.net id count.
      auto id = as_signed(member(member(entry, "m_toon"), "m_id"));
      if (!id) id = as_signed(member(member(entry, "m_bnetId"), "m_id"));
      // An m_toon id of 0 is present, so m_bnetId is not consulted, and the 0 is then dropped here
      // like any non-positive id.
      if (id && *id > 0) ids.push_back(*id);
    }
  }
  // Callers treat this empty text as "no Battle.net ids"; build_match_analysis turns it into
  // ReplayParseError::no_battle_net_ids.
  if (ids.empty()) {
    TLOG_WARN("replay_parser", "No valid player BattleNet IDs found in replay details for {}", display_path(path));
    return {};
  }
  // Sorting makes the fingerprint independent of the order in which the replay lists its players.
  std::sort(ids.begin(), ids.end());
  auto random = as_signed(member(member(member(init_data, "m_syncLobbyState"), "m_gameDescription"), "m_randomValue"));
  // When the direct path lacks it, the first m_randomValue found anywhere in the init data is
  // used; if none exists, 0 is written below.
  if (!random) random = find_random_value(init_data);
  std::string text;
  for (auto id : ids) text += std::to_string(id);
  text += std::to_string(random.value_or(0));
  auto d = crypto::md5(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The first four bytes are reversed and the next two pairs swapped, with the last eight kept.
  // This is the layout in which a GUID stores its first three fields little-endian.
  const std::array<std::uint8_t, 16> order = {d[3], d[2], d[1], d[0], d[5], d[4], d[7], d[6],
                                              d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]};
  std::string guid = crypto::format_uuid(order);
  TLOG_INFO("replay_parser", "Computed match fingerprint GUID for {}: {}", display_path(path), guid);
  return guid;
}

// Gives the game's start as "YYYY-MM-DDTHH:MM:SS+00:00", read from m_timeUTC as Windows FILETIME
// ticks (100 ns units since 1601).
std::optional<std::string> game_date(const json::Value& details) {
  auto ticks = as_signed(member(details, "m_timeUTC"));
  // Values at or before the Unix epoch, or a missing m_timeUTC, give no date, which
  // build_match_analysis reports as NoGameDate.
  if (!ticks || *ticks <= UNIX_EPOCH_FILETIME) return std::nullopt;
  // Ticks become whole seconds since 1601, then seconds since 1970. For example,
  // UNIX_EPOCH_FILETIME plus 10,000,000 ticks gives 1 and "1970-01-01T00:00:01+00:00".
  std::time_t secs = static_cast<std::time_t>(*ticks / 10'000'000 - 11'644'473'600LL);
  std::tm tm{};
  // A time gmtime_r cannot break down yields no date instead of a garbled one.
  if (gmtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Zero or negative loop counts give 0. Otherwise the division truncates, and a result above the
// 32-bit range saturates at 4294967295.
std::uint32_t loops_to_seconds(std::int64_t loops) {
  if (loops <= 0) return 0;
  auto secs = loops / GAME_LOOPS_PER_SECOND;
  return secs > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(secs);
}

// A missing or non-text member is repaired as the empty text, so callers always get a string.
std::string repaired_member(const json::Value& entry, std::string_view name) {
  return model::repair_text(as_text(member(entry, name)).value_or(""));
}

// Through the bounded reader: regular files only, never a final link, and
// never more than `cap` bytes, so a FIFO, a device or a huge file put where
// the game keeps its lobby and save files cannot hold the thread or memory.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path, std::string* error,
                                          std::uint64_t cap = platform::SMALL_FILE_CAP) {
  // The reader's error message goes to `error`; on failure the returned vector is empty.
  auto bytes = platform::read_bounded_file(path, cap);
  if (!bytes) {
    if (error) *error = bytes.error().message();
    return {};
  }
  // Cleared on success, so callers decide success by error.empty() alone.
  if (error) error->clear();
  return std::move(*bytes);
}

// The game description the pruned init data keeps, when there is one.
const quarn_replay::Value* game_description(const quarn_replay::Value& init_data) {
  if (!init_data.is_struct()) return nullptr;
  const auto* lobby = init_data.find("m_syncLobbyState");
  if (lobby == nullptr || !lobby->is_struct()) return nullptr;
  return lobby->find("m_gameDescription");
}

// A replay read for its lobby: as large as a replay may be.
inline constexpr std::uint64_t REPLAY_READ_CAP = 64u * 1024 * 1024;

// The protocol a save or replay archive names in its header, else the newest.
const quarn_replay::ProtocolData* protocol_of_archive(const quarn_replay::MpqArchive& archive,
                                                      const quarn_replay::ProtocolData* newest) {
  // The build is read from the archive's user-data header, decoded with the newest protocol. Each
  // step that is missing or of the wrong kind falls back to the newest protocol.
  if (!archive.user_data_header()) return newest;
  auto header = quarn_replay::Replay::decode_user_data_header(archive, *newest);
  if (!header || !header->is_struct()) return newest;
  // The header starts with m_signature: the first member named m_version decides.
  const auto* version = header->find("m_version");
  if (version == nullptr || !version->is_struct()) return newest;
  const auto* base = version->find("m_baseBuild");
  if (base == nullptr || !base->is_int()) return newest;
  auto build = base->as_int();
  // The comparison is done in Int128 before narrowing, so a negative or over-large build cannot
  // wrap into a valid 32-bit build.
  if (build < 0 || build > quarn_replay::Int128(kNewestBuild)) return newest;
  const auto* chosen = quarn_replay::protocol_for_build(static_cast<std::uint32_t>(build));
  // A build with no embedded protocol also falls back to the newest.
  return chosen != nullptr ? chosen : newest;
}

}  // namespace

// Kinds that carry a decoder message append it after a fixed phrase; NoGameDate, NoBattleNetIds
// and NoScoreboard have fixed texts only.
std::string ReplayParseError::to_string() const {
  switch (kind_) {
    case Kind::Archive: return "Not a readable replay archive: " + text_;
    case Kind::Header: return "Could not decode replay header: " + text_;
    case Kind::Details: return "Could not decode replay details: " + text_;
    case Kind::NoGameDate: return "Replay has no game date";
    case Kind::NoBattleNetIds: return "Replay has no player Battle.net ids";
    case Kind::EventStream: return "Replay event stream is incomplete: " + text_;
    case Kind::NoScoreboard: return "Replay has no end-of-game scoreboard";
  }
  // Reached only for a kind_ outside the listed enumerators.
  return text_;
}

// Written with snake_case keys in declaration order.
json::Value to_json(const ReplayPlayer& p) {
  auto v = json::Value::object();
  v.add("toon_handle", p.toon_handle);
  v.add("name", p.name);
  v.add("hero", p.hero);
  v.add("winner", p.winner);
  return v;
}

json::Value to_json(const ReplaySummary& s) {
  auto v = json::Value::object();
  v.add("fingerprint", s.fingerprint);
  v.add("version", s.version);
  v.add("patch", s.patch);
  v.add("game_mode", s.game_mode);
  v.add("map_name", s.map_name);
  v.add("players", json::Value(s.players));
  v.add("played_at", json::Value(s.played_at));
  v.add("base_build", s.base_build);
  v.add("game_length_secs", s.game_length_secs);
  v.add("is_brawl", s.is_brawl);
  v.add("has_winner", s.has_winner);
  return v;
}

// Consumes the decoder's JSON tree, moving strings and members instead of copying them. Numbers
// are passed on as their text through json::Value::number. Object members keep their order, and
// repeated keys are all kept.
json::Value to_app_json(quarn_replay::JsonValue&& value) {
  using K = quarn_replay::JsonValue::Kind;
  switch (value.kind()) {
    case K::Null: return json::Value();
    case K::Bool: return json::Value(value.as_bool());
    case K::Number: return json::Value::number(value.number_text());
    case K::String: return json::Value(value.as_string());
    case K::Array: {
      json::Array out;
      auto& items = value.as_array();
      out.reserve(items.size());
      for (auto& item : items) out.push_back(to_app_json(std::move(item)));
      return json::Value(std::move(out));
    }
    case K::Object: {
      json::Object out;
      auto& members = value.as_object();
      out.reserve(members.size());
      for (auto& [key, item] : members) out.emplace_back(std::move(key), to_app_json(std::move(item)));
      return json::Value(std::move(out));
    }
  }
  return json::Value();
}

// Builds the decoder's own JSON form first, then converts it with the consuming overload.
json::Value to_app_json(const quarn_replay::Value& value) { return to_app_json(value.to_json()); }

std::string match_fingerprint(const json::Value& details, const json::Value& init_data,
                              const std::filesystem::path& path) {
  return fingerprint_of(player_list(details), init_data, path);
}

// Depth-first search. An object's own m_randomValue is tried before its members, and members and
// array items are visited in order. The first value that reads as a signed integer wins. A
// non-integer m_randomValue is skipped and searched into like any other member.
std::optional<std::int64_t> find_random_value(const json::Value& v) {
  if (v.is_object()) {
    if (auto r = as_signed(v.find("m_randomValue"))) return r;
    for (const auto& m : v.as_object())
      if (auto r = find_random_value(m.value())) return r;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (auto r = find_random_value(e)) return r;
  }
  return std::nullopt;
}

// Keeps only m_syncLobbyState.m_gameDescription, nested as in the source. When there is no
// description to keep, the whole init data is converted.
json::Value init_data_to_json_pruned(const quarn_replay::Value& init_data) {
  if (const auto* description = game_description(init_data)) {
    auto inner = json::Value::object();
    inner.add("m_gameDescription", to_app_json(*description));
    auto outer = json::Value::object();
    outer.add("m_syncLobbyState", std::move(inner));
    return outer;
  }
  return to_app_json(init_data);
}

// The attribute under `id` may be a single object or an array; for an array only its first element
// is read, and an empty array gives none. The result is the trimmed text of its "value" member.
std::optional<std::string> attribute_text(const json::Value& scope, std::string_view id) {
  const json::Value* attr = member(scope, id);
  if (attr != nullptr && attr->is_array()) {
    if (attr->as_array().empty()) return std::nullopt;
    attr = &attr->as_array().front();
  }
  auto text = as_text(member(attr, "value"));
  if (!text) return std::nullopt;
  return unicode::trim(*text);
}

std::expected<ParsedReplay, ReplayParseError> parse_replay(std::vector<std::uint8_t> bytes,
                                                           const std::filesystem::path& path, bool full_init_data) {
  // The bytes are moved into a shared buffer, so the archive reader can hold them without another
  // copy.
  return parse_replay(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), path, full_init_data);
}

namespace {

// The summary of a replay from the JSON forms of its header and details and
// the (pruned or whole) init data: the same rules whether the sections were
// decoded whole or only in the members read here.
ReplaySummary summarize(const quarn_replay::Replay& replay, const json::Value& header, const json::Value& details,
                        const json::Value& init_data, const std::filesystem::path& path) {
  // base_build comes from the opened archive, not from the details.
  ReplaySummary s;
  s.base_build = replay.base_build();
  const json::Value* players = player_list(details);
  s.fingerprint = fingerprint_of(players, init_data, path);

  const json::Value* version = member(header, "m_version");
  // Version parts missing from the header take fixed fallbacks. A header without m_version gives
  // patch "2.55.0", and version "2.55.0.<base build>" because m_build falls back to the archive's
  // base build.
  auto part = [&](std::string_view name, std::uint64_t fallback) {
    return as_unsigned(member(version, name)).value_or(fallback);
  };
  auto major = part("m_major", 2), minor = part("m_minor", 55), revision = part("m_revision", 0);
  s.patch = fmt::format("{}.{}.{}", major, minor, revision);
  s.version = fmt::format("{}.{}", s.patch, part("m_build", s.base_build));
  s.game_length_secs = loops_to_seconds(as_signed(member(header, "m_elapsedGameLoops")).value_or(0));

  // A missing title becomes "Unknown", which the mode hints below treat like an empty title.
  std::string title = model::repair_text(as_text(member(details, "m_title")).value_or("Unknown"));
  s.played_at = game_date(details);

  if (players != nullptr) {
    for (const auto& entry : players->as_array()) {
      // Only an m_result of exactly 1 counts as a win; has_winner is true when any listed player
      // won.
      bool winner = as_unsigned(member(entry, "m_result")) == std::optional<std::uint64_t>(1);
      s.has_winner = s.has_winner || winner;
      const json::Value* toon = toon_object(entry);
      // Missing toon parts default to region 0, realm 1 and id 0; region 0 or id 0 then drops the
      // player below.
      auto region = as_unsigned(member(toon, "m_region")).value_or(0);
      auto realm = as_unsigned(member(toon, "m_realm")).value_or(1);
      auto id = as_signed(member(toon, "m_id")).value_or(0);
      std::string name = unicode::trim(repaired_member(entry, "m_name"));
      std::string hero = unicode::trim(repaired_member(entry, "m_hero"));
      // Computer players and observers without a hero carry no account.
      if (hero.empty() || region == 0 || id <= 0) continue;
      // The toon handle reads region, realm and id, e.g. region 2, realm 1, id 12345 give
      // "2-Hero-1-12345"; names and heroes are repaired and trimmed.
      s.players.push_back({fmt::format("{}-Hero-{}-{}", region, realm, id), std::move(name), std::move(hero), winner});
    }
  }

  // Hints are the title twice when it is known. When it is empty or "Unknown", the hints are the
  // title then the file name, so the mode can still be inferred from the name.
  std::vector<std::string> hints{title};
  if (title.empty() || title == "Unknown")
    hints.push_back(unicode::to_valid_utf8(path.filename().string()));
  else
    hints.push_back(title);
  s.game_mode = model::game_mode_from_init_data(init_data, hints);
  // Exact, case-sensitive comparison with the mode text the model returns.
  s.is_brawl = s.game_mode == "Brawl";
  s.map_name = model::display_map_name(title);
  return s;
}

// What the summary reads of the details and the init data; nothing else of
// them is built. The players' entries are read in either list.
using quarn_replay::Pick;
// Member lists that restrict the picked decode: the same player members are kept in either player
// list, along with the title, the time and, from the init data, only the random value and game
// options of the description.
constexpr Pick kPlayerMembers[] = {{"m_toon", {}}, {"m_bnetId", {}}, {"m_result", {}}, {"m_name", {}}, {"m_hero", {}}};
constexpr Pick kDetailsPicks[] = {{"m_playerList", kPlayerMembers},
                                  {"m_playerDetails", kPlayerMembers},
                                  {"m_title", {}},
                                  {"m_timeUTC", {}}};
constexpr Pick kDescriptionMembers[] = {{"m_randomValue", {}}, {"m_gameOptions", {}}};
constexpr Pick kLobbyMembers[] = {{"m_gameDescription", kDescriptionMembers}};
constexpr Pick kInitDataPicks[] = {{"m_syncLobbyState", kLobbyMembers}};

// Only the direct path is read here; the deep search of find_random_value is left to
// fingerprint_of.
std::optional<std::int64_t> direct_random_value(const json::Value& init_data) {
  return as_signed(member(member(member(init_data, "m_syncLobbyState"), "m_gameDescription"), "m_randomValue"));
}

// The pruned init data as the whole decode gives it. The picked decode holds
// all of it the summary reads, unless the random value has to be searched
// for deeper in the description, or the init data has no description to
// prune to; then it is decoded again, whole.
json::Value summary_init_data(const quarn_replay::Replay& replay) {
  // A failed picked decode leaves the init data null. The summary then still forms, with random
  // value 0 and whatever mode the model infers from the hints alone.
  auto picked = replay.init_data(kInitDataPicks);
  if (!picked) return json::Value();
  if (game_description(*picked) != nullptr) {
    json::Value pruned = init_data_to_json_pruned(*picked);
    // The picked result is used only when it contains the random value on the direct path.
    // Otherwise a deep search in the whole init data could find a value the picked decode left
    // out, and the fingerprint would differ from parse_replay's.
    if (direct_random_value(pruned)) return pruned;
  }
  // A whole-decode failure also yields null, as parse_replay would leave it.
  auto whole = replay.init_data();
  return whole ? init_data_to_json_pruned(*whole) : json::Value();
}

}  // namespace

std::expected<ParsedReplay, ReplayParseError> parse_replay(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                           const std::filesystem::path& path, bool full_init_data) {
  // Errors are checked in a fixed order of archive, header and details, so a file broken in
  // several places always reports the earliest.
  auto replay = quarn_replay::Replay::open(std::move(bytes));
  if (!replay) return std::unexpected(ReplayParseError::archive(replay.error().display()));
  auto header_value = replay->header();
  if (!header_value) return std::unexpected(ReplayParseError::header(header_value.error().display()));
  json::Value header = to_app_json(*header_value);
  auto details_value = replay->details();
  if (!details_value) return std::unexpected(ReplayParseError::details(details_value.error().display()));
  json::Value details = to_app_json(*details_value);
  // A failed init-data decode is not an error: init_data stays null, and summarize uses the
  // fallbacks it has for missing members.
  json::Value init_data;
  if (auto init_value = replay->init_data())
    init_data = full_init_data ? to_app_json(*init_value) : init_data_to_json_pruned(*init_value);

  ReplaySummary s = summarize(*replay, header, details, init_data, path);
  // The opened replay moves into the result, so later readers such as the tracker events reuse the
  // same archive.
  return ParsedReplay{std::move(*replay), std::move(s), std::move(details), std::move(init_data)};
}

std::expected<ReplaySummary, ReplayParseError> parse_summary(std::vector<std::uint8_t> bytes,
                                                             const std::filesystem::path& path) {
  return parse_summary(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), path);
}

std::expected<ReplaySummary, ReplayParseError> parse_summary(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path) {
  // The span is copied once into an owned vector.
  return parse_summary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), path);
}

// The same outcome as parse_replay without the whole init data, errors
// included, from the members the summary reads.
std::expected<ReplaySummary, ReplayParseError> parse_summary(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                                                             const std::filesystem::path& path) {
  // Uses the same error order and messages as parse_replay; only the details and init data are
  // decoded in part.
  auto replay = quarn_replay::Replay::open(std::move(bytes));
  if (!replay) return std::unexpected(ReplayParseError::archive(replay.error().display()));
  auto header_value = replay->header();
  if (!header_value) return std::unexpected(ReplayParseError::header(header_value.error().display()));
  json::Value header = to_app_json(*header_value);
  auto details_value = replay->details(kDetailsPicks);
  if (!details_value) return std::unexpected(ReplayParseError::details(details_value.error().display()));
  json::Value details = to_app_json(*details_value);
  json::Value init_data = summary_init_data(*replay);
  return summarize(*replay, header, details, init_data, path);
}

// Turns the error into its display text, for callers that want only a message.
std::expected<ReplaySummary, std::string> parse_summary_job(std::vector<std::uint8_t> bytes,
                                                            std::filesystem::path path) {
  auto summary = parse_summary(std::move(bytes), path);
  if (!summary) return std::unexpected(summary.error().to_string());
  return std::move(*summary);
}

// ---------------------------------------------------------------------------
// Save-file lobby
// ---------------------------------------------------------------------------

std::expected<SaveLobby, ReplayParseError> read_save_lobby(std::vector<std::uint8_t> bytes) {
  // Save files are opened as plain archives. The protocol is chosen from the archive's own header,
  // falling back to the newest build.
  auto archive = quarn_replay::MpqArchive::open(std::move(bytes));
  if (!archive) return std::unexpected(ReplayParseError::archive(archive.error().display()));
  const auto* newest = quarn_replay::protocol_for_build(kNewestBuild);
  // Without any embedded protocol nothing can be decoded; this is reported as a header error.
  if (newest == nullptr) return std::unexpected(ReplayParseError::header("no embedded protocol"));
  const auto* protocol = protocol_of_archive(*archive, newest);

  std::optional<std::vector<std::uint8_t>> details_bytes;
  // save.details is preferred and replay.details is the fallback. A read error on the first name
  // stops here instead of trying the second, while a file that is merely absent moves on.
  for (std::string_view name : {"save.details", "replay.details"}) {
    auto read = archive->read_file(name);
    if (!read) return std::unexpected(ReplayParseError::details(read.error().display()));
    if (*read) {
      details_bytes = std::move(**read);
      break;
    }
  }
  if (!details_bytes)
    return std::unexpected(ReplayParseError::details("Archive does not contain save.details or replay.details"));
  // Details are decoded with the versioned decoder, init data with the bit-packed one.
  auto details_value =
      quarn_replay::Decoder::new_versioned(std::move(*details_bytes), *protocol).instance(protocol->game_details_typeid);
  if (!details_value) return std::unexpected(ReplayParseError::details(details_value.error().display()));
  json::Value details = to_app_json(*details_value);

  json::Value init_data;
  for (std::string_view name : {"save.initData", "replay.initData"}) {
    auto read = archive->read_file(name);
    // For init data, read errors and absent files alike move to the next name.
    if (!read || !*read) continue;
    auto value =
        quarn_replay::Decoder::new_bit_packed(std::move(**read), *protocol).instance(protocol->replay_initdata_typeid);
    if (value) init_data = init_data_to_json_pruned(*value);
    // The first present init-data file ends the search even when its decode fails, which leaves
    // init_data null.
    break;
  }

  SaveLobby lobby;
  // A missing title stays empty here, unlike summarize's "Unknown".
  std::string title = model::repair_text(as_text(member(details, "m_title")).value_or(""));
  lobby.map_name = model::display_map_name(title);
  lobby.game_mode = model::game_mode_from_init_data(init_data, std::vector<std::string>{title});
  if (const json::Value* players = player_list(details)) {
    for (const auto& entry : players->as_array()) {
      SaveLobbyPlayer p;
      p.name = repaired_member(entry, "m_name");
      p.hero = unicode::trim(repaired_member(entry, "m_hero"));
      // Entries with neither a name nor a hero are left out. The name is not trimmed, so a blank
      // name still keeps the entry.
      if (p.name.empty() && p.hero.empty()) continue;
      // m_teamId is narrowed to 8 bits; missing reads as team 0.
      p.team_id = static_cast<std::uint8_t>(as_unsigned(member(entry, "m_teamId")).value_or(0));
      auto id = as_signed(member(toon_object(entry), "m_id"));
      bool missing_id = !id || *id == 0;
      // An m_control of 3 marks a computer player, and so does a missing or zero account id.
      p.is_computer = as_unsigned(member(entry, "m_control")) == std::optional<std::uint64_t>(3) || missing_id;
      lobby.players.push_back(std::move(p));
    }
  }
  return lobby;
}

// Every read or decode failure collapses to nullopt and its message is dropped.
std::optional<SaveLobby> read_save_lobby_file(const std::filesystem::path& path) {
  std::string error;
  auto bytes = read_whole_file(path, &error);
  if (!error.empty()) return std::nullopt;
  auto lobby = read_save_lobby(std::move(bytes));
  if (!lobby) return std::nullopt;
  return std::move(*lobby);
}

std::optional<SaveLobby> read_save_lobby_job(std::filesystem::path path) { return read_save_lobby_file(path); }

// ---------------------------------------------------------------------------
// Lobby file
// ---------------------------------------------------------------------------

namespace {

// A BattleTag found in a lobby file, with the nine bytes that follow its marker when the marker's
// kind byte says a party key is present.
struct FoundTag {
  std::string text;
  std::optional<std::array<std::uint8_t, 9>> party_key;
};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// A lobby name: 2 to 16 characters, none of them a replacement character, a
// control character or a path or drive separator.
bool plausible_marker_name(std::string_view name) {
  auto cps = unicode::to_u32(name);
  if (cps.size() < 2 || cps.size() > 16) return false;
  for (char32_t c : cps) {
    if (c == 0xFFFD || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

// Accepts text with exactly one '#', at least two bytes before it, then 4 to 8 ASCII digits, and a
// plausible name. "Ab#1234" passes. "A#1234", "Ab#123" and "Ab#12#34" fail.
std::optional<std::string> marker_tag(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  auto hash = text.find('#');
  if (hash == std::string_view::npos || text.find('#', hash + 1) != std::string_view::npos || hash < 2)
    return std::nullopt;
  auto digits = text.substr(hash + 1);
  if (digits.size() < 4 || digits.size() > 8) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (!plausible_marker_name(text.substr(0, hash))) return std::nullopt;
  return std::string(text);
}

bool name_edge_char(char32_t c) { return unicode::is_alphanumeric(c) || c == '-' || c == '_'; }

// Strips characters other than letters, digits, '-' and '_' from both ends, keeping the inside as
// it is. "..Ab c!" gives "Ab c". After trimming, the name must have 2 to 16 code points.
std::optional<std::string> trimmed_hash_name(std::string_view bytes) {
  if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
  auto cps = unicode::to_u32(bytes);
  std::size_t a = 0, b = cps.size();
  while (a < b && !name_edge_char(cps[a])) ++a;
  while (b > a && !name_edge_char(cps[b - 1])) --b;
  if (b - a < 2 || b - a > 16) return std::nullopt;
  return unicode::from_u32(std::u32string_view(cps).substr(a, b - a));
}

// Bytes allowed before a '#' in the fallback scan. Any byte from 0x20 up passes, including every
// byte of 0x80 or more, except '#', DEL and the separators.
bool window_byte(std::uint8_t b) { return b >= 0x20 && b != '#' && b != '/' && b != ':' && b != '\\' && b != 0x7F; }

}  // namespace

// Finds player BattleTags in a lobby file, using length-prefixed tags after a fixed marker first
// and a plain text scan as fallback. It assigns slots and teams in order found and groups parties
// by shared key. The file's SHA-256 is the lobby hash.
BattleLobbyScan scan_battlelobby(std::span<const std::uint8_t> d) {
  BattleLobbyScan scan;
  const std::size_t n = d.size();
  scan.lobby_hash = crypto::sha256_hex(d.first(n));

  // A six-byte pattern is followed by two bytes compared with letter pairs. No match, or any other
  // pair, leaves scan.region as it was.
  static constexpr std::uint8_t kHandle[] = {0x73, 0x32, 0x6D, 0x61, 0x00, 0x00};
  auto handle = std::search(d.begin(), d.end(), std::begin(kHandle), std::end(kHandle));
  if (handle != d.end()) {
    std::size_t p = static_cast<std::size_t>(handle - d.begin());
    if (p + 8 <= n) {
      std::uint8_t a = d[p + 6], b = d[p + 7];
      if (a == 'C' && b == 'N') scan.region = 5;
      else if (a == 'E' && b == 'U') scan.region = 2;
      else if (a == 'K' && b == 'R') scan.region = 3;
    }
  }

  std::vector<FoundTag> found;
  std::set<std::string> taken;
  // Views into the input, with no copy; callers have already checked that start + len fits.
  auto text_at = [&](std::size_t start, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(d.data()) + start, len);
  };

  if (n >= 16) {
    static constexpr std::uint8_t kMarker[] = {0, 0, 0, 0, 0, 0, 0, 0x40, 0};
    std::size_t k = 0;
    // Each pass finds the next marker at j, reads the kind byte at j+12, and from it the length
    // byte's place. For kinds 0x10 to 0x1F, the nine bytes from j+12 are the party key and the
    // length is at j+21. For kinds 0x20 to 0x2F, the length is at j+13 with no key. Other kinds
    // give no tag, but the loop continues.
    while (n - k >= 9) {
      auto it = std::search(d.begin() + static_cast<std::ptrdiff_t>(k), d.end(), std::begin(kMarker),
                            std::end(kMarker));
      if (it == d.end()) break;
      std::size_t j = static_cast<std::size_t>(it - d.begin());
      if (j + 15 >= n) break;
      std::uint8_t kind = d[j + 12];
      std::optional<std::array<std::uint8_t, 9>> key;
      std::optional<std::size_t> length_at;
      if (kind >= 0x10 && kind <= 0x1F && j + 22 < n) {
        std::array<std::uint8_t, 9> party{};
        std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(j + 12), 9, party.begin());
        key = party;
        length_at = j + 21;
      } else if (kind >= 0x20 && kind <= 0x2F && j + 13 < n) {
        length_at = j + 13;
      }
      if (length_at) {
        std::size_t len = d[*length_at];
        std::size_t start = *length_at + 1;
        // The prefixed text must be 7 to 40 bytes and lie within the file.
        if (len >= 7 && len <= 40 && start + len <= n) {
          // A tag seen before is dropped, so the first occurrence keeps its party key.
          if (auto tag = marker_tag(text_at(start, len)); tag && taken.insert(*tag).second)
            found.push_back({std::move(*tag), key});
        }
      }
      if (found.size() >= BATTLELOBBY_MAX_PLAYERS) break;
      // The search resumes just past the marker, e.g. n = 40 and j = 10 give k = 19. When fewer
      // than 25 bytes remain after j, the scan stops.
      if (j + 24 < n) k = j + 9;
      else break;
    }
  }

  // Runs only when the marker pass found fewer than two tags. Fallback tags are appended after the
  // marker tags, without party keys.
  if (found.size() < 2) {
    std::vector<std::string> second;
    std::set<std::string> second_taken;
    for (std::size_t i = 2; i + 4 <= n; ++i) {
      if (d[i] != '#' || !is_digit(d[i + 1])) continue;
      std::size_t run = 0;
      while (run < 8 && i + 1 + run < n && is_digit(d[i + 1 + run])) ++run;
      // Needs 4 to 8 digits after the '#'. A ninth digit rejects the whole run instead of cutting
      // it.
      if (run < 4 || (i + 1 + run < n && is_digit(d[i + 1 + run]))) continue;
      // Looks back at most 28 bytes, stopping at the first byte window_byte refuses.
      std::size_t floor = i > 28 ? i - 28 : 0;
      std::size_t start = i;
      while (start > floor && window_byte(d[start - 1])) --start;
      if (start == i) continue;
      std::optional<std::string> name;
      // Candidates are tried from the longest, moving the start right one byte at a time, until
      // one forms a valid trimmed name. The digits are then appended as they appear in the file.
      for (std::size_t s = start; s < i && !name; ++s) name = trimmed_hash_name(text_at(s, i - s));
      if (!name) continue;
      std::string tag = *name + "#" + std::string(text_at(i + 1, run));
      // Duplicates within the fallback list are dropped before merging, and tags already found by
      // the marker pass are dropped while merging.
      if (second_taken.insert(tag).second) second.push_back(std::move(tag));
    }
    for (auto& tag : second) {
      if (found.size() >= BATTLELOBBY_MAX_PLAYERS) break;
      if (taken.insert(tag).second) found.push_back({std::move(tag), std::nullopt});
    }
  }

  for (std::size_t pos = 0; pos < found.size(); ++pos) {
    LobbyPlayer p;
    p.battletag = found[pos].text;
    p.slot = static_cast<std::uint8_t>(pos);
    // Slots follow the order found. The first five tags go to team 0 and all later ones to team 1;
    // every player starts alone with party size 1.
    p.team = pos < 5 ? 0 : 1;
    p.party_size = 1;
    scan.players.push_back(std::move(p));
  }

  // Pre-made parties share a key next to their tags; only groups of two or more
  // count. Groups are found by key, not by walking the list: a lobby file may
  // come from anywhere, and one with many distinct keys must not take
  // quadratic time. The list keeps the order of first appearance, which is
  // the order the parties are numbered in.
  using PartyKey = std::pair<std::uint8_t, std::array<std::uint8_t, 9>>;
  std::vector<std::vector<std::size_t>> groups;
  std::map<PartyKey, std::size_t> group_of;
  for (std::size_t pos = 0; pos < found.size(); ++pos) {
    if (!found[pos].party_key) continue;
    // The key includes the team, so the same nine bytes on both teams form two groups. Map lookups
    // keep this at n log n however many keys appear.
    auto [at, fresh] = group_of.try_emplace(PartyKey{scan.players[pos].team, *found[pos].party_key}, groups.size());
    if (fresh) groups.emplace_back();
    groups[at->second].push_back(pos);
  }
  int number = 0;
  for (const auto& members : groups) {
    // Singletons keep no party id. Groups of two or more become "party-1", "party-2", ... in order
    // of first appearance.
    if (members.size() < 2) continue;
    std::string id = fmt::format("party-{}", ++number);
    for (auto pos : members) {
      scan.players[pos].party_id = id;
      scan.players[pos].party_size = static_cast<std::uint8_t>(members.size());
    }
  }
  return scan;
}

// Reads a replay up to REPLAY_READ_CAP and scans its replay.server.battlelobby. A scan with no
// players is an error, with its own message.
std::expected<BattleLobbyScan, std::string> read_replay_battlelobby(const std::filesystem::path& path) {
  std::string error;
  auto bytes = read_whole_file(path, &error, REPLAY_READ_CAP);
  if (!error.empty()) return std::unexpected("Failed to read replay file: " + error);
  auto archive = quarn_replay::MpqArchive::open(std::move(bytes));
  // Archive and read failures use the error's debug form in the message, not its display form.
  if (!archive) return std::unexpected("Invalid MPQ archive: " + archive.error().debug());
  auto lobby = archive->read_file("replay.server.battlelobby");
  if (!lobby) return std::unexpected("Failed to read replay.server.battlelobby: " + lobby.error().debug());
  if (!*lobby) return std::unexpected(std::string("Replay archive does not contain replay.server.battlelobby"));
  auto scan = scan_battlelobby(**lobby);
  if (scan.players.empty()) return std::unexpected(std::string("No player BattleTags found in replay.server.battlelobby"));
  return scan;
}

// A live lobby counts only with at least two players; fewer, or a failed read, gives nullopt.
std::optional<BattleLobbyScan> scan_live_battlelobby_job(std::filesystem::path path) {
  std::string error;
  auto bytes = read_whole_file(path, &error);
  if (!error.empty()) return std::nullopt;
  auto scan = scan_battlelobby(bytes);
  if (scan.players.size() < 2) return std::nullopt;
  return scan;
}

std::expected<ScoutReplay, std::string> scout_replay_job(std::filesystem::path path) {
  auto scan = read_replay_battlelobby(path);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // The save lobby is read from the same replay path through read_save_lobby_file; its failure
  // leaves that part absent without failing the job.
  return ScoutReplay{std::move(*scan), read_save_lobby_file(path)};
}

// ---------------------------------------------------------------------------
// Match analysis
// ---------------------------------------------------------------------------

namespace {

// Absent when the member is missing, not text, or empty after repair.
std::optional<std::string> nonempty_repaired(const json::Value& slot, std::string_view name) {
  auto text = as_text(member(slot, name));
  if (!text) return std::nullopt;
  std::string r = model::repair_text(*text);
  if (r.empty()) return std::nullopt;
  return r;
}

// Only a JSON true counts; a missing member, a number or a string reads as false.
bool bool_member(const json::Value& slot, std::string_view name) {
  const json::Value* v = member(slot, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Gives each match player the lobby-slot extras of the whole init data. A slot is matched to the
// first player whose working slot equals the slot's m_workingSetSlotId, or its index when that
// member is missing. The pass also reads clan tag, highest mastery tier, cosmetics and penalty
// flags, and groups tandem parties.
void read_lobby_slots(const json::Value& init_data, std::vector<MatchPlayer>& players) {
  const json::Value* lobby = member(init_data, "m_syncLobbyState");
  const json::Value* slots = as_array(member(member(lobby, "m_lobbyState"), "m_slots"));
  if (slots == nullptr) return;
  const json::Value* users = as_array(member(lobby, "m_userInitialData"));
  // Parallel to `players`: each player's tandem leader id, when its slot names one.
  std::vector<std::optional<std::int64_t>> leaders(players.size());

  const auto& list = slots->as_array();
  for (std::size_t s = 0; s < list.size(); ++s) {
    const json::Value& slot = list[s];
    auto slot_id = static_cast<std::uint8_t>(as_unsigned(member(slot, "m_workingSetSlotId")).value_or(s));
    auto owner = std::find_if(players.begin(), players.end(), [&](const MatchPlayer& p) { return p.working_slot == slot_id; });
    if (owner == players.end()) continue;
    auto index = static_cast<std::size_t>(owner - players.begin());
    if (auto leader = as_signed(member(slot, "m_tandemLeaderUserId"))) leaders[index] = leader;

    LobbySlotInfo info;
    // m_userId indexes m_userInitialData; an id outside that array leaves the clan tag absent.
    if (auto user = as_unsigned(member(slot, "m_userId")); user && users != nullptr && *user < users->as_array().size())
      info.clan_tag = nonempty_repaired(users->as_array()[*user], "m_clanTag");
    if (const json::Value* tiers = as_array(member(slot, "m_heroMasteryTiers"))) {
      // The largest m_tier over all entries; entries without a tier are skipped, and with none the
      // tier stays unset.
      std::optional<std::uint64_t> highest;
      for (const auto& t : tiers->as_array())
        if (auto tier = as_unsigned(member(t, "m_tier")); tier && (!highest || *tier > *highest)) highest = tier;
      if (highest) info.hero_mastery_tier = static_cast<std::uint8_t>(*highest);
    }
    info.skin = nonempty_repaired(slot, "m_skin");
    info.mount = nonempty_repaired(slot, "m_mount");
    info.banner = nonempty_repaired(slot, "m_banner");
    info.spray = nonempty_repaired(slot, "m_spray");
    info.announcer_pack = nonempty_repaired(slot, "m_announcerPack");
    info.voice_line = nonempty_repaired(slot, "m_voiceLine");
    info.has_active_boost = bool_member(slot, "m_hasActiveBoost");
    info.has_silence_penalty = bool_member(slot, "m_hasSilencePenalty");
    info.has_voice_silence_penalty = bool_member(slot, "m_hasVoiceSilencePenalty");
    // When several slots map to one player, the last slot's info wins.
    owner->slot_info = std::move(info);
  }

  // Players queued together share a tandem leader within their team.
  std::map<std::string, std::vector<std::size_t>> tandem;
  for (std::size_t i = 0; i < players.size(); ++i)
    if (leaders[i]) tandem[fmt::format("{}:{}", players[i].team, *leaders[i])].push_back(i);
  for (const auto& [key, members] : tandem) {
    if (members.size() < 2) continue;
    for (auto i : members) {
      // Parties found here use the key text itself as their id, unlike the "party-N" ids of lobby
      // scans.
      players[i].party_id = key;
      players[i].party_size = static_cast<std::uint8_t>(members.size());
    }
  }
}

// Applies lobby-file parties to match players whose BattleTag equals a lobby tag, ignoring case.
// The lobby groups are split again by the player's team in the match. They are renumbered
// "party-N" in order of first appearance, counting only groups with two or more members present.
void read_lobby_parties(const BattleLobbyScan& scan, std::vector<MatchPlayer>& players) {
  std::unordered_map<std::string, const LobbyPlayer*> by_tag;
  for (const auto& p : scan.players) by_tag[unicode::to_lower(p.battletag)] = &p;
  std::vector<std::pair<std::pair<std::uint8_t, std::string>, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto it = by_tag.find(unicode::to_lower(players[i].battletag));
    if (it == by_tag.end() || !it->second->party_id) continue;
    auto key = std::make_pair(players[i].team, *it->second->party_id);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
    if (g == groups.end()) groups.push_back({key, {i}});
    else g->second.push_back(i);
  }
  int number = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    std::string id = fmt::format("party-{}", ++number);
    for (auto i : members) {
      players[i].party_id = id;
      players[i].party_size = static_cast<std::uint8_t>(members.size());
    }
  }
}

// Fallback bans from the replay's attributes in scope "16". Ten attribute ids map five to team 0
// and five to team 1, and each gives a hero name unless the value is a draft setting. A failed
// attributes decode gives no bans.
std::vector<tracker::HeroBan> lobby_attribute_bans(const quarn_replay::Replay& replay) {
  std::vector<tracker::HeroBan> bans;
  auto attributes = replay.attributes();
  if (!attributes) return bans;
  json::Value json = to_app_json(*attributes);
  const json::Value* scopes = member(json, "scopes");
  const json::Value* scope = member(scopes, "16");
  if (scopes == nullptr || !scopes->is_object() || scope == nullptr || !scope->is_object()) return bans;
  static constexpr std::pair<std::string_view, std::uint8_t> kBanSlots[] = {
      {"4023", 0}, {"4025", 0}, {"4043", 0}, {"4018", 0}, {"4019", 0},
      {"4028", 1}, {"4030", 1}, {"4045", 1}, {"4020", 1}, {"4021", 1}};
  for (const auto& [id, team] : kBanSlots) {
    auto text = attribute_text(*scope, id);
    if (!text) continue;
    std::string hero = model::repair_text(*text);
    if (!model::is_draft_setting_value(hero)) bans.push_back({std::move(hero), team});
  }
  return bans;
}

}  // namespace

// The fingerprint is checked before the date, so a replay lacking both reports no Battle.net ids.
std::expected<MatchAnalysis, ReplayParseError> build_match_analysis(ParsedReplay parsed, const BattleLobbyScan* scan) {
  std::vector<std::string> lobby_tags;
  if (scan != nullptr)
    for (const auto& p : scan->players) lobby_tags.push_back(p.battletag);
  // One flag per lobby tag, so each tag is given to at most one player.
  std::vector<bool> used(lobby_tags.size(), false);

  const ReplaySummary& summary = parsed.summary;
  if (summary.fingerprint.empty()) return std::unexpected(ReplayParseError::no_battle_net_ids());
  MatchAnalysis a;
  a.map_name = summary.map_name;
  if (!summary.played_at) return std::unexpected(ReplayParseError::no_game_date());

  if (const json::Value* list = player_list(parsed.details)) {
    const auto& entries = list->as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const json::Value& entry = entries[i];
      MatchPlayer p;
      p.name = model::repair_text(as_text(member(entry, "m_name")).value_or("Unknown"));
      if (const json::Value* toon = toon_object(entry)) {
        auto region = static_cast<std::uint8_t>(as_unsigned(member(toon, "m_region")).value_or(1));
        // Region defaults to 1, and an explicit 0 is raised to 1. When there is no toon object at
        // all, region, realm and toon id keep their defaults.
        p.region = region == 0 ? 1 : region;
        p.realm = static_cast<std::uint8_t>(as_unsigned(member(toon, "m_realm")).value_or(1));
        p.toon_id = as_signed(member(toon, "m_id")).value_or(0);
      }
      p.hero = model::repair_text(as_text(member(entry, "m_hero")).value_or("Unknown"));
      p.team = static_cast<std::uint8_t>(as_unsigned(member(entry, "m_teamId")).value_or(0));
      p.winner = as_unsigned(member(entry, "m_result")) == std::optional<std::uint64_t>(1);
      p.working_slot = static_cast<std::uint8_t>(as_unsigned(member(entry, "m_workingSetSlotId")).value_or(i));
      // Case-sensitive prefix match of "name#". The first unused lobby tag in scan order wins,
      // e.g. name "Ab" takes "Ab#1234" before "Ab#5678".
      std::string prefix = p.name + "#";
      for (std::size_t k = 0; k < lobby_tags.size(); ++k) {
        if (!used[k] && lobby_tags[k].starts_with(prefix)) {
          used[k] = true;
          p.battletag = lobby_tags[k];
          break;
        }
      }
      // Without a lobby tag, the tag is "name#toon_id", or just the name when the id is not
      // positive.
      if (p.battletag.empty()) p.battletag = p.toon_id > 0 ? fmt::format("{}#{}", p.name, p.toon_id) : p.name;
      a.players.push_back(std::move(p));
    }
  }

  read_lobby_slots(parsed.init_data, a.players);
  // Lobby-file parties are applied only when the init-data tandem leaders gave no player a party.
  if (scan != nullptr &&
      std::none_of(a.players.begin(), a.players.end(), [](const MatchPlayer& p) { return p.party_id.has_value(); }))
    read_lobby_parties(*scan, a.players);

  // A tracker-event failure fails the whole analysis; a map name from the tracker replaces the
  // title's.
  auto tracked = tracker::analyze_tracker_events(parsed.replay, a.players);
  if (!tracked) return std::unexpected(std::move(tracked.error()));
  if (tracked->map_name) a.map_name = model::display_map_name(*tracked->map_name);

  a.bans = std::move(tracked->bans);
  // Attribute bans are read only when the tracker events gave none.
  if (a.bans.empty()) a.bans = lobby_attribute_bans(parsed.replay);
  // The summary's map name is offered as a hint before the tracker's.
  a.game_mode = model::game_mode_from_init_data(parsed.init_data, std::vector<std::string>{summary.map_name, a.map_name});

  a.picks = std::move(tracked->picks);
  a.team_level_ups = std::move(tracked->team_level_ups);
  a.xp_breakdowns = std::move(tracked->xp_breakdowns);
  a.hero_deaths = std::move(tracked->hero_deaths);
  a.structure_deaths = std::move(tracked->structure_deaths);
  a.camp_captures = std::move(tracked->camp_captures);

  // The first winner in list order decides; with no winner, winning_team stays unset.
  for (const auto& p : a.players)
    if (p.winner) {
      a.winning_team = p.team;
      break;
    }
  // Level-ups are read in their stored order: the first entry at 10 or more, or 20 or more,
  // decides those firsts. Maximum levels are kept only for teams 0 and 1.
  for (const auto& up : a.team_level_ups) {
    if (!a.first_to_level_10 && up.level >= 10) a.first_to_level_10 = up.team;
    if (!a.first_to_level_20 && up.level >= 20) a.first_to_level_20 = up.team;
    auto& max = up.team == 0 ? a.team0_max_level : a.team1_max_level;
    if (up.team <= 1 && (!max || up.level > *max)) max = up.level;
  }
  // The first hero death gives first blood to the other team; any victim team other than 0 credits
  // team 0.
  if (!a.hero_deaths.empty()) a.first_blood_team = a.hero_deaths.front().victim_team == 0 ? 1 : 0;
  // The first Fort or Keep destroyed, in stored order, credits its destroyer.
  for (const auto& death : a.structure_deaths)
    if (death.kind == "Fort" || death.kind == "Keep") {
      a.first_fort_team = death.destroyer_team;
      break;
    }

  a.fingerprint = summary.fingerprint;
  a.version = summary.version;
  a.patch = summary.patch;
  a.played_at = *summary.played_at;
  a.base_build = summary.base_build;
  a.game_length_secs = summary.game_length_secs;
  return a;
}

// Runs the lobby scan and the replay parse on one shared copy of the bytes. The scan is best
// effort: a failed archive open or a missing lobby file only leaves it out. The parse keeps the
// whole init data, because read_lobby_slots needs m_lobbyState, which the pruned form drops.
std::expected<MatchAnalysis, ReplayParseError> analyze_match(std::span<const std::uint8_t> bytes,
                                                             const std::filesystem::path& path) {
  std::optional<BattleLobbyScan> scan;
  // One copy serves both readings of the archive.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  if (auto archive = quarn_replay::MpqArchive::open(shared)) {
    if (auto lobby = archive->read_file("replay.server.battlelobby"); lobby && *lobby) scan = scan_battlelobby(**lobby);
  }
  auto parsed = parse_replay(shared, path, true);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return build_match_analysis(std::move(*parsed), scan ? &*scan : nullptr);
}

}  // namespace tarvex::replay_parser
