// The summary, save-file lobby and match analysis of every shared replay,
// checked against the facts an independent decoder read from them.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

// Directory holding the shared replays and, under facts/, one JSON file of expected values per
// replay stem.
const std::filesystem::path kReplays = TARVEX_REPLAY_DIR;

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, not an
// error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loads facts/<stem>.json. A parse failure marks the test failed and returns a default value.
json::Value facts_of(const std::string& stem) {
  std::ifstream in(kReplays / "facts" / (stem + ".json"));
  auto v = json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_TRUE(v.has_value()) << stem;
  return v ? *v : json::Value();
}

// The fields default to 0, so a handle that does not parse leaves region, realm and id at 0. Later
// checks read id 0 as a computer player or a player without ids.
struct FactPlayer {
  std::string name, hero;
  int region = 0, realm = 0;
  std::int64_t id = 0;
  int team = 0, result = 0;
};

// "1-Hero-1-1822980"; computer players carry a handle that does not parse.
FactPlayer fact_player(const json::Value& p) {
  FactPlayer f;
  f.name = p.find("name")->as_string();
  f.hero = p.find("hero")->as_string();
  f.team = static_cast<int>(*p.find("team")->as_i64());
  f.result = static_cast<int>(*p.find("result")->as_i64());
  const auto& toon = p.find("toon")->as_string();
  int region = 0, realm = 0;
  long long id = 0;
  // Fields are copied only when all three parse; a partial match leaves every field at 0.
  if (std::sscanf(toon.c_str(), "%d-Hero-%d-%lld", &region, &realm, &id) == 3) {
    f.region = region;
    f.realm = realm;
    f.id = id;
  }
  return f;
}

// Formats the MD5 digest of the text as a GUID. The first three groups are byte-reversed and the
// last two keep their order, so digest bytes 0 to 3 print as 3, 2, 1, 0.
std::string guid_of(const std::string& text) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  auto h = [&](int i) { return fmt::format("{:02x}", d[i]); };
  return h(3) + h(2) + h(1) + h(0) + "-" + h(5) + h(4) + "-" + h(7) + h(6) + "-" + h(8) + h(9) + "-" + h(10) + h(11) +
         h(12) + h(13) + h(14) + h(15);
}

// A numeric amm_id picks a named mode, and an id not in the table gives "Unknown". Without one, an
// amm of false means Custom, and otherwise only the heroic Braxis map counts as Brawl.
std::string expected_mode(const json::Value& facts, const std::string& map) {
  const json::Value* amm_id = facts.find("amm_id");
  if (amm_id != nullptr && amm_id->is_number()) {
    static const std::map<std::int64_t, std::string> modes = {{50001, "Quick Match"}, {50021, "Versus AI"},
                                                              {50031, "Brawl"},       {50051, "Unranked Draft"},
                                                              {50061, "Hero League"}, {50071, "Team League"},
                                                              {50091, "Storm League"}, {50101, "ARAM"}};
    auto it = modes.find(*amm_id->as_i64());
    return it == modes.end() ? "Unknown" : it->second;
  }
  const json::Value* amm = facts.find("amm");
  if (amm != nullptr && amm->is_bool() && !amm->as_bool()) return "Custom";
  return map == "Escape From Braxis (Heroic)" ? "Brawl" : "Unknown";
}

// The ticks are 100-nanosecond units since 1601. Dividing by 10,000,000 gives seconds, and
// subtracting 11,644,473,600 moves them to the Unix epoch, so 116444736000000000 ticks become
// second 0. The output is always UTC.
std::string rfc3339_of_filetime(std::int64_t ticks) {
  std::time_t secs = static_cast<std::time_t>(ticks / 10000000 - 11644473600LL);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Built by position: a third value sets has_scoreboard and a fourth sets hands_out_mvp.
struct ReplayCase {
  std::string stem;
  std::string map;
  // Builds before the end-of-game score events have no scoreboard to analyse.
  bool has_scoreboard = true;
  // Custom games and the PvE brawl end without an MVP vote.
  bool hands_out_mvp = true;
};
// Lets googletest print a case as its stem instead of raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.stem; }

// The first three builds lack a scoreboard. The custom game and the heroic Braxis brawl have one
// but no MVP.
const ReplayCase kCases[] = {
    {"nydus_protocol32524", "Haunted Mines", false},
    {"nydus_protocol36359", "Tomb of the Spider Queen", false},
    {"TowersofDoom1_39445", "Towers of Doom", false},
    {"CustomBattlefieldofEternity1_65006", "Battlefield of Eternity", true, false},
    {"EscapeFromBraxisHeroic1_70200", "Escape From Braxis (Heroic)", true, false},
    {"AIDragonShire1_75589", "Dragon Shire"},
    {"VolskayaFoundry1_77548", "Volskaya Foundry"},
    {"SilverCity1_85267", "Silver City"},
    {"HanamuraSL1_89566", "Hanamura Temple"},
    {"LostCavernTeamAllLeft1", "Lost Cavern"},
};

class SharedReplay : public ::testing::TestWithParam<ReplayCase> {
 protected:
  std::filesystem::path path() const { return kReplays / (GetParam().stem + ".StormReplay"); }
};

// Game length is elapsed loops divided by 16, so 19,200 loops give 1,200 seconds. The version is
// the patch plus the build.
TEST_P(SharedReplay, SummaryMatchesFacts) {
  const auto& c = GetParam();
  auto facts = facts_of(c.stem);
  auto summary = parse_summary(read_file(path()), path());
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();

  const auto& v = *facts.find("version");
  auto num = [&](const char* k) { return *v.find(k)->as_u64(); };
  EXPECT_EQ(summary->patch, fmt::format("{}.{}.{}", num("m_major"), num("m_minor"), num("m_revision")));
  EXPECT_EQ(summary->version, fmt::format("{}.{}", summary->patch, num("m_build")));
  EXPECT_EQ(summary->base_build, *facts.find("base_build")->as_u64());
  EXPECT_EQ(summary->game_length_secs, *facts.find("elapsed_game_loops")->as_u64() / 16);
  EXPECT_EQ(summary->map_name, c.map);
  EXPECT_EQ(summary->game_mode, expected_mode(facts, c.map));
  EXPECT_EQ(summary->is_brawl, summary->game_mode == "Brawl");
  EXPECT_EQ(summary->played_at, rfc3339_of_filetime(*facts.find("time_utc")->as_i64()));

  // A player is listed only with a nonzero region, a positive id and a hero, and the handle is
  // rebuilt as region-Hero-realm-id.
  std::vector<ReplayPlayer> kept;
  std::vector<std::int64_t> ids;
  bool any_winner = false;
  for (const auto& p : facts.find("players")->as_array()) {
    auto f = fact_player(p);
    any_winner = any_winner || f.result == 1;
    if (f.id > 0) ids.push_back(f.id);
    if (f.region == 0 || f.id <= 0 || f.hero.empty()) continue;
    kept.push_back({fmt::format("{}-Hero-{}-{}", f.region, f.realm, f.id), f.name, f.hero, f.result == 1});
  }
  EXPECT_EQ(summary->players, kept);
  EXPECT_EQ(summary->has_winner, any_winner);

  // Ids are sorted numerically and joined as decimals without separators, then random_value's own
  // number text is appended. Ids 12 and 3 give "312" followed by that text, and the MD5 GUID of
  // this string is the fingerprint.
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (auto id : ids) text += std::to_string(id);
  text += facts.find("random_value")->number_text();
  EXPECT_EQ(summary->fingerprint, guid_of(text));
}

TEST_P(SharedReplay, SaveLobbyReadsTheReplay) {
  auto facts = facts_of(GetParam().stem);
  auto lobby = read_save_lobby(read_file(path()));
  ASSERT_TRUE(lobby.has_value()) << lobby.error().to_string();
  EXPECT_EQ(lobby->map_name, GetParam().map);
  // The init data is bit-packed: only the replay's own protocol reads its game options.
  EXPECT_EQ(lobby->game_mode, expected_mode(facts, GetParam().map));
  const auto& players = facts.find("players")->as_array();
  ASSERT_EQ(lobby->players.size(), players.size());
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto f = fact_player(players[i]);
    EXPECT_EQ(lobby->players[i].name, f.name);
    EXPECT_EQ(lobby->players[i].team_id, f.team);
    // A player counts as a computer when its control is 3 or its handle gave no id.
    EXPECT_EQ(lobby->players[i].is_computer, *players[i].find("control")->as_i64() == 3 || f.id == 0) << i;
  }
}

TEST_P(SharedReplay, MatchAnalysisRosterMatchesFacts) {
  auto facts = facts_of(GetParam().stem);
  auto bytes = read_file(path());
  auto analysis = analyze_match(bytes, path());
  // Old builds must fail with NoScoreboard rather than return a partial analysis.
  if (!GetParam().has_scoreboard) {
    ASSERT_FALSE(analysis.has_value());
    EXPECT_EQ(analysis.error().kind(), ReplayParseError::Kind::NoScoreboard);
    return;
  }
  ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
  const auto& players = facts.find("players")->as_array();
  ASSERT_EQ(analysis->players.size(), 10u);
  ASSERT_EQ(players.size(), 10u);
  std::optional<std::uint8_t> winning_team;
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto f = fact_player(players[i]);
    const auto& p = analysis->players[i];
    EXPECT_EQ(p.team, f.team) << i;
    EXPECT_EQ(p.winner, f.result == 1) << i;
    EXPECT_EQ(p.name, f.name) << i;
    EXPECT_EQ(p.toon_id, f.id) << i;
    // Region and realm are compared only for players with an id, since computer handles leave both
    // at 0.
    if (f.id > 0) {
      EXPECT_EQ(p.region, f.region) << i;
      EXPECT_EQ(p.realm, f.realm) << i;
    }
    // The winning team is the team of the first player whose result is 1.
    if (f.result == 1 && !winning_team) winning_team = static_cast<std::uint8_t>(f.team);
  }
  EXPECT_EQ(analysis->winning_team, winning_team);
  // Cross-checks the analysis against the summary. A summary without a date must match an empty
  // played_at.
  auto summary = parse_summary(bytes, path());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(analysis->fingerprint, summary->fingerprint);
  EXPECT_EQ(analysis->played_at, summary->played_at.value_or(""));
  EXPECT_EQ(analysis->game_length_secs, summary->game_length_secs);
  EXPECT_EQ(analysis->map_name, GetParam().map);
  EXPECT_FALSE(analysis->picks.empty() && analysis->team_level_ups.empty());
  // The game names its award scores EndOfMatchAward...; a finished
  // matchmade game hands out exactly one MVP, who also tops the awards.
  int mvps = 0;
  for (const auto& p : analysis->players) {
    if (!p.is_mvp) continue;
    ++mvps;
    EXPECT_EQ(p.top_award, std::optional<std::string>("MVP"));
  }
  EXPECT_EQ(mvps, GetParam().hands_out_mvp ? 1 : 0);
}

// Each instance is named by its stem, which is why stems must stay valid test names.
INSTANTIATE_TEST_SUITE_P(Facts, SharedReplay, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.stem; });

// The analysis must take its battletags, in slot order, from the lobby file inside the replay, and
// each must begin with the player's name and "#".
TEST(ReplayParser, RankedReplayUsesItsLobbyBattletags) {
  auto path = kReplays / "HanamuraSL1_89566.StormReplay";
  auto analysis = analyze_match(read_file(path), path);
  ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
  auto scan = read_replay_battlelobby(path);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  ASSERT_EQ(scan->players.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(analysis->players[i].battletag, scan->players[i].battletag);
    EXPECT_TRUE(analysis->players[i].battletag.starts_with(analysis->players[i].name + "#"));
  }
}

// One job returns both the lobby scan and the save-file lobby of the same replay.
TEST(ReplayParser, ScoutJobReadsLobbyAndSave) {
  auto job = scout_replay_job(kReplays / "HanamuraSL1_89566.StormReplay");
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->scan.players.size(), 10u);
  ASSERT_TRUE(job->save_lobby.has_value());
  EXPECT_EQ(job->save_lobby->map_name, "Hanamura Temple");
  EXPECT_EQ(job->save_lobby->game_mode, "Storm League");
}

// A missing path and a directory give the system's error text after a fixed prefix. A lobby file
// read as a replay fails as an invalid MPQ archive. Junk bytes fail every entry point with an
// Archive error.
TEST(ReplayParser, ErrorsCarryTheirTexts) {
  auto missing = kReplays / "no-such-file.StormReplay";
  auto read = read_replay_battlelobby(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Failed to read replay file: No such file or directory");
  auto folder = read_replay_battlelobby(kReplays);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Failed to read replay file: Is a directory");
  auto lobby_as_replay = kReplays / "replay.server.Custom1_90670.battlelobby";
  auto not_mpq = read_replay_battlelobby(lobby_as_replay);
  ASSERT_FALSE(not_mpq.has_value());
  EXPECT_TRUE(not_mpq.error().starts_with("Invalid MPQ archive: InvalidArchive(")) << not_mpq.error();

  std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'm', 'p', 'q'};
  auto summary = parse_summary_job(junk, "junk.StormReplay");
  ASSERT_FALSE(summary.has_value());
  EXPECT_TRUE(summary.error().starts_with("Not a readable replay archive: MPQ: ")) << summary.error();
  auto save = read_save_lobby(junk);
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().kind(), ReplayParseError::Kind::Archive);
  EXPECT_FALSE(read_save_lobby_job(missing).has_value());
  auto analysis = analyze_match(junk, "junk.StormReplay");
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analysis.error().kind(), ReplayParseError::Kind::Archive);
}

// Each error factory prepends a fixed phrase to its detail, and the detail-free errors have fixed
// texts.
TEST(ReplayParser, ErrorDisplayTexts) {
  EXPECT_EQ(ReplayParseError::archive("x").to_string(), "Not a readable replay archive: x");
  EXPECT_EQ(ReplayParseError::header("x").to_string(), "Could not decode replay header: x");
  EXPECT_EQ(ReplayParseError::details("x").to_string(), "Could not decode replay details: x");
  EXPECT_EQ(ReplayParseError::no_game_date().to_string(), "Replay has no game date");
  EXPECT_EQ(ReplayParseError::no_battle_net_ids().to_string(), "Replay has no player Battle.net ids");
  EXPECT_EQ(ReplayParseError::event_stream("x").to_string(), "Replay event stream is incomplete: x");
  EXPECT_EQ(ReplayParseError::no_scoreboard().to_string(), "Replay has no end-of-game scoreboard");
}

}  // namespace
}  // namespace tarvex::replay_parser
