// The service-side plausibility checks, the mode gate and the patch gate.

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

using replay_parser::MatchAnalysis;

// kNowSecs is 2024-05-01T12:00:00Z (Rfc3339 test below), the instant every future-date case is
// measured against.
const Clock::time_point kNow{std::chrono::seconds(kNowSecs)};

// One validation case: a mutation applied to a fresh good match and the failure it must produce.
struct Case {
  const char* name;
  std::function<void(MatchAnalysis&)> change;
  // Empty code: the match passes.
  std::string_view code;
  // true for a 422 reject, false for a 200 skip. The upload tests show the two outcomes for roster
  // and length.
  bool rejected;
  std::string message;
};

// Each case works on its own copy of good_match(), so changes never leak into the next case.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchAnalysis a = good_match();
    c.change(a);
    auto r = validate_match(a, kNow);
    if (c.code.empty()) {
      // The streamed error() is evaluated only when the expectation fails, that is, when r holds
      // an error.
      EXPECT_TRUE(r.has_value()) << r.error().code << ": " << r.error().message;
      continue;
    }
    // An unexpected pass aborts the whole of run_cases, so later cases in the list are not run.
    ASSERT_FALSE(r.has_value());
    // Message, code and rejected flag must all match together, through MatchCheckFailure's
    // equality.
    EXPECT_EQ(r.error(), (MatchCheckFailure{c.message, c.code, c.rejected}));
  }
}

TEST(ValidateMatch, GoodMatchPasses) { EXPECT_TRUE(validate_match(good_match(), kNow).has_value()); }

// The player count is checked before anything else, so nine players with ten winners reports only
// the count. A player on team 2 counts toward neither side, which turns 5 vs 5 into 5 vs 4. No
// winners is a skip, while winners on both teams, or only part of one team, is a reject.
TEST(ValidateMatch, RosterTeamsAndWinners) {
  run_cases({
      {"nine players, also inconsistent otherwise",
       [](MatchAnalysis& a) {
         a.players.pop_back();
         for (auto& p : a.players) p.winner = true;
       },
       "INVALID_ROSTER", false, "Replay has 9 players; supported modes require 10."},
      {"eleven players", [](MatchAnalysis& a) { a.players.push_back(a.players[0]); }, "INVALID_ROSTER", false,
       "Replay has 11 players; supported modes require 10."},
      {"six against four", [](MatchAnalysis& a) { a.players[5].team = 0; }, "INCONSISTENT_ROSTER", true,
       "Teams must be 5 vs 5 (got 6 vs 4)."},
      {"a player on a third team", [](MatchAnalysis& a) { a.players[9].team = 2; }, "INCONSISTENT_ROSTER", true,
       "Teams must be 5 vs 5 (got 5 vs 4)."},
      {"no winner at all",
       [](MatchAnalysis& a) {
         for (auto& p : a.players) p.winner = false;
       },
       "NO_WINNER", false, "Match has no recorded winner."},
      {"both teams won",
       [](MatchAnalysis& a) {
         for (auto& p : a.players) p.winner = true;
       },
       "INCONSISTENT_RESULT", true, "Match result is inconsistent (team 0 winners: 5, team 1 winners: 5)."},
      {"three winners on team 0 only",
       [](MatchAnalysis& a) {
         for (std::size_t i = 0; i < 10; ++i) a.players[i].winner = i < 3;
       },
       "INCONSISTENT_RESULT", true, "Match result is inconsistent (team 0 winners: 3, team 1 winners: 0)."},
      {"team 0 won", [](MatchAnalysis& a) {
         for (std::size_t i = 0; i < 10; ++i) a.players[i].winner = i < 5;
       }, "", false, ""},
  });
}

// Players are scanned in roster order, so region 4 on player 2 is reported before the PTR region
// on player 6. Regions 0 and 4 are rejected, and 2, 3 and 5 pass. A toon id of zero or below
// counts as missing. A duplicate needs region, realm and id all equal.
TEST(ValidateMatch, PlayerToons) {
  run_cases({
      {"PTR region among valid ones", [](MatchAnalysis& a) { a.players[6].region = 98; }, "PTR_REGION", false,
       "PTR replays are not supported."},
      {"region 4 before a PTR player",
       [](MatchAnalysis& a) {
         a.players[2].region = 4;
         a.players[6].region = 98;
       },
       "INVALID_TOON", true, "Unsupported player region 4."},
      {"region 0", [](MatchAnalysis& a) { a.players[0].region = 0; }, "INVALID_TOON", true,
       "Unsupported player region 0."},
      {"regions 2, 3 and 5 are valid",
       [](MatchAnalysis& a) {
         a.players[0].region = 2;
         a.players[1].region = 3;
         a.players[2].region = 5;
       },
       "", false, ""},
      {"toon id 0", [](MatchAnalysis& a) { a.players[3].toon_id = 0; }, "INVALID_TOON", true,
       "Player is missing a Battle.net toon id."},
      {"negative toon id", [](MatchAnalysis& a) { a.players[3].toon_id = -7; }, "INVALID_TOON", true,
       "Player is missing a Battle.net toon id."},
      {"same toon twice", [](MatchAnalysis& a) { a.players[8].toon_id = a.players[1].toon_id; }, "INVALID_TOON", true,
       "Duplicate player toon handle in roster."},
      {"same id on another realm",
       [](MatchAnalysis& a) {
         a.players[8].toon_id = a.players[1].toon_id;
         a.players[8].realm = 2;
       },
       "", false, ""},
      {"same id in another region",
       [](MatchAnalysis& a) {
         a.players[8].toon_id = a.players[1].toon_id;
         a.players[8].region = 2;
       },
       "", false, ""},
  });
}

// In the draft check, hero names are compared after trimming and without regard to case, non-ASCII
// letters included. The names in the two spellings of Cho'gall, "unknown" and blanks are exempt.
// The report comes at the second sighting: player 2 (LÚCIO) is reached before player 3 closes the
// abathur pair, so LÚCIO is named, trimmed. Team 0 is checked first, and other modes skip the
// check.
TEST(ValidateMatch, StormLeagueDraft) {
  run_cases({
      {"two Cho'gall players", [](MatchAnalysis& a) { a.players[0].hero = a.players[1].hero = "Cho'gall"; }, "",
       false, ""},
      {"two Chogall players", [](MatchAnalysis& a) { a.players[0].hero = a.players[1].hero = "Chogall"; }, "", false,
       ""},
      {"two unknown heroes in any case",
       [](MatchAnalysis& a) {
         a.players[0].hero = "unknown";
         a.players[1].hero = " UNKNOWN ";
       },
       "", false, ""},
      {"two blank heroes",
       [](MatchAnalysis& a) {
         a.players[0].hero = "";
         a.players[1].hero = "  ";
       },
       "", false, ""},
      {"case and blanks only differ, later name reported trimmed",
       [](MatchAnalysis& a) {
         a.players[1].hero = "abathur";
         a.players[3].hero = "  ABATHUR ";
         a.players[0].hero = "Lúcio";
         a.players[2].hero = "LÚCIO";
       },
       "INVALID_DRAFT", true, "Hero LÚCIO appears twice on one team."},
      {"team 0 is tested before team 1",
       [](MatchAnalysis& a) {
         a.players[5].hero = a.players[6].hero = "Valla";
         a.players[3].hero = a.players[4].hero = "Raynor";
       },
       "INVALID_DRAFT", true, "Hero Raynor appears twice on one team."},
      {"same hero on both teams", [](MatchAnalysis& a) { a.players[0].hero = a.players[5].hero = "Valla"; }, "",
       false, ""},
      {"mode written in small letters with blanks",
       [](MatchAnalysis& a) {
         a.game_mode = " storm league ";
         a.players[0].hero = a.players[1].hero = "Valla";
       },
       "INVALID_DRAFT", true, "Hero Valla appears twice on one team."},
      {"other modes allow repeats",
       [](MatchAnalysis& a) {
         a.game_mode = "ARAM";
         a.players[0].hero = a.players[1].hero = "Valla";
       },
       "", false, ""},
  });
}

// Length bounds are inclusive, 180 to 5400 seconds. A date needs a zone and may be up to one whole
// day past kNow, with fractions dropped. Offsets are applied first: 13:00+01:00 is 12:00Z and
// passes, while 11:00:01-01:00 is 12:00:01Z and fails; the message echoes the raw text. A blank
// map is reported as "Unknown", and other names are trimmed.
TEST(ValidateMatch, LengthDateAndMap) {
  run_cases({
      {"length 180", [](MatchAnalysis& a) { a.game_length_secs = 180; }, "", false, ""},
      {"length 5400", [](MatchAnalysis& a) { a.game_length_secs = 5400; }, "", false, ""},
      {"length 179", [](MatchAnalysis& a) { a.game_length_secs = 179; }, "IMPLAUSIBLE_LENGTH", true,
       "Game length 179s is outside 180-5400s."},
      {"length 5401", [](MatchAnalysis& a) { a.game_length_secs = 5401; }, "IMPLAUSIBLE_LENGTH", true,
       "Game length 5401s is outside 180-5400s."},
      {"no date", [](MatchAnalysis& a) { a.played_at = ""; }, "IMPLAUSIBLE_DATE", true,
       "Replay has no valid game date."},
      {"date without zone", [](MatchAnalysis& a) { a.played_at = "2024-04-30T10:00:00"; }, "IMPLAUSIBLE_DATE", true,
       "Replay has no valid game date."},
      {"exactly one day ahead", [](MatchAnalysis& a) { a.played_at = "2024-05-02T12:00:00Z"; }, "", false, ""},
      {"one day and a fraction ahead counts whole seconds",
       [](MatchAnalysis& a) { a.played_at = "2024-05-02T12:00:00.999Z"; }, "", false, ""},
      {"one day and one second ahead", [](MatchAnalysis& a) { a.played_at = "2024-05-02T12:00:01Z"; },
       "IMPLAUSIBLE_DATE", true, "Game date 2024-05-02T12:00:01Z is in the future."},
      {"offset taken into account", [](MatchAnalysis& a) { a.played_at = "2024-05-02T13:00:00+01:00"; }, "", false,
       ""},
      {"offset pushing it ahead", [](MatchAnalysis& a) { a.played_at = "2024-05-02T11:00:01-01:00"; },
       "IMPLAUSIBLE_DATE", true, "Game date 2024-05-02T11:00:01-01:00 is in the future."},
      {"empty map", [](MatchAnalysis& a) { a.map_name = "  "; }, "UNKNOWN_MAP", false,
       "Unrecognized battleground \"Unknown\"."},
      {"unknown map named trimmed", [](MatchAnalysis& a) { a.map_name = " Tristram "; }, "UNKNOWN_MAP", false,
       "Unrecognized battleground \"Tristram\"."},
      {"known map with blanks", [](MatchAnalysis& a) { a.map_name = " Dragon Shire "; }, "", false, ""},
  });
}

// Together these pin the order: roster count, winner, toons, draft, length, date, then map. The
// first failing check is the one reported.
TEST(ValidateMatch, FirstFailingCheckWins) {
  run_cases({
      {"roster before length",
       [](MatchAnalysis& a) {
         a.players.pop_back();
         a.game_length_secs = 10;
       },
       "INVALID_ROSTER", false, "Replay has 9 players; supported modes require 10."},
      {"winner before toons",
       [](MatchAnalysis& a) {
         for (auto& p : a.players) p.winner = false;
         a.players[0].region = 98;
       },
       "NO_WINNER", false, "Match has no recorded winner."},
      {"draft before length",
       [](MatchAnalysis& a) {
         a.players[0].hero = a.players[1].hero = "Valla";
         a.game_length_secs = 10;
       },
       "INVALID_DRAFT", true, "Hero Valla appears twice on one team."},
      {"length before date",
       [](MatchAnalysis& a) {
         a.game_length_secs = 10;
         a.played_at = "garbage";
       },
       "IMPLAUSIBLE_LENGTH", true, "Game length 10s is outside 180-5400s."},
      {"date before map",
       [](MatchAnalysis& a) {
         a.played_at = "garbage";
         a.map_name = "";
       },
       "IMPLAUSIBLE_DATE", true, "Replay has no valid game date."},
  });
}

// "T", "t" or a blank may separate date and time, and "Z" may be lower case. Fraction digits are
// dropped, and a dot needs at least one digit. Offsets need a colon: 14:30+02:30 is 12:00Z.
// Impossible dates, hour 24, missing seconds and surrounding whitespace give nullopt. Times before
// 1970 give negative seconds.
TEST(Rfc3339, ReadsTheFormsTheServiceAccepts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00Z", kNowSecs},
      {"2024-05-01t12:00:00z", kNowSecs},
      {"2024-05-01 12:00:00Z", kNowSecs},
      {"2024-05-01T12:00:00.123456789Z", kNowSecs},
      {"2024-05-01T14:30:00+02:30", kNowSecs},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {" 2024-05-01T12:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_seconds(c.text), c.secs) << c.text;
}

// With an empty list, every mode passes except Brawl, Custom and blank ones. With a list, the
// input is trimmed and case-folded, but inner spacing must match exactly.
TEST(ModeGate, EmptyListAndListedModes) {
  const std::vector<std::string> none;
  const std::vector<std::string> only_sl = {"Storm League"};
  struct Case {
    const char* mode;
    const std::vector<std::string>* list;
    bool allowed;
  };
  const Case cases[] = {
      {"ARAM", &none, true},
      {"  Quick Match ", &none, true},
      {"STORM LEAGUE", &none, true},
      {"Brawl", &none, false},
      {"Custom", &none, false},
      {"   ", &none, false},
      {"storm league", &only_sl, true},
      {" storm league\t", &only_sl, true},
      {"Quick Match", &only_sl, false},
      {"", &only_sl, false},
      {"Storm  League", &only_sl, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mode_allowed(c.mode, *c.list), c.allowed) << "'" << c.mode << "'";
  // Entries are compared as stored: a padded entry matches nothing.
  EXPECT_FALSE(is_mode_allowed("ARAM", {" ARAM"}));
}

// Versions compare by number per part, so 2.55.11 is newer than 2.55.4. A listed patch passes even
// below the minimum, but only on a byte-for-byte match. Clearing the list falls back to the
// minimum alone.
TEST(PatchGate, ListedOrNotOlderThanTheMinimum) {
  CutoffPolicy p = CutoffPolicy::default_policy();  // min 2.55.4
  EXPECT_TRUE(is_patch_allowed("2.55.4", p));
  EXPECT_TRUE(is_patch_allowed("2.55.11", p));
  EXPECT_TRUE(is_patch_allowed("2.58.0", p));
  EXPECT_FALSE(is_patch_allowed("2.55.3", p));

  p.allowedMajorPatches = {"2.47.0"};
  EXPECT_TRUE(is_patch_allowed("2.47.0", p)) << "a listed patch passes below the minimum";
  EXPECT_FALSE(is_patch_allowed("2.47.0 ", p)) << "listed patches compare byte for byte";

  p.allowedMajorPatches.clear();
  EXPECT_TRUE(is_patch_allowed("2.55.4", p));
}

}  // namespace
}  // namespace tarvex::mock_server::testing
