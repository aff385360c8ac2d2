/*
 * Tests how record types turn into text and back. Instant values round-trip through RFC 3339
 * strings. Records pass through to_value and write to become compact JSON, and through parse and
 * decode to be read back. The expected strings fix the member order, which absent optionals are
 * written as null and which are left out, and the exact text of each reader error. The local write
 * and read helpers wrap these two-step pipelines, so each test compares whole strings. The last
 * test checks the Rust-style debug text helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records.h"

namespace {

using namespace tarvex;
namespace tj = tarvex::json;

// Builds the JSON value first and then prints it, so the member order in every expected string is
// the order to_value produces.
template <class T>
std::string write(const T& r) {
  return tj::write(tj::to_value(r));
}

// A parse failure is returned as it is and decode never runs, so malformed text reports the
// parser's error rather than a record error.
template <class T>
tj::Result<T> read(std::string_view text) {
  auto v = tj::parse(text);
  if (!v) return std::unexpected(v.error());
  return tj::decode<T>(*v);
}

// The writer uses no fraction for whole seconds. Otherwise it uses the shortest group of 3, 6 or 9
// digits that holds the nanoseconds: 120,000,000 ns gives ".120", 1,500,000 gives ".001500" and 7
// gives ".000000007". For -1,000,000 ns the second is floored to 23:59:59 and the fraction counts
// forward to ".999".
TEST(Instant, Rfc3339FractionDigits) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {1'714'566'896'000'000'000, "2024-05-01T12:34:56Z"},
      {1'714'566'896'120'000'000, "2024-05-01T12:34:56.120Z"},
      {1'714'566'896'001'500'000, "2024-05-01T12:34:56.001500Z"},
      {1'714'566'896'000'000'007, "2024-05-01T12:34:56.000000007Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
  };
  // Each text must also parse back to the very same instant, so writing and reading are checked
  // against each other.
  for (const auto& c : cases) {
    auto t = Instant::from_unix_nanos(c.nanos);
    EXPECT_EQ(t.to_rfc3339(), c.text);
    auto back = Instant::parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, t) << c.text;
  }
  // Unlike to_rfc3339, the millisecond form always prints three digits, even ".000".
  EXPECT_EQ(Instant::from_unix_ms(1'714'566'896'000).to_rfc3339_millis(), "2024-05-01T12:34:56.000Z");
}

// Offsets are removed to reach UTC. 12:34:56.5+02:00 minus two hours is 10:34:56.5Z, and
// 08:04:56.5-02:30 plus two and a half hours gives the same. A lowercase t or z, a space in place
// of T, and twelve fraction digits whose extra digits are zero are all accepted.
TEST(Instant, ParsesOffsetsAndRejectsJunk) {
  auto utc = Instant::parse_rfc3339("2024-05-01T10:34:56.5Z");
  ASSERT_TRUE(utc);
  struct Same {
    const char* text;
  } same[] = {{"2024-05-01T12:34:56.5+02:00"}, {"2024-05-01t10:34:56.500000000000z"}, {"2024-05-01 08:04:56.5-02:30"}};
  for (const auto& s : same) {
    auto t = Instant::parse_rfc3339(s.text);
    ASSERT_TRUE(t) << s.text << ": " << t.error();
    EXPECT_EQ(*t, *utc) << s.text;
  }
  // The error text separates input that is too short, text left over after the zone, a wrong
  // separator, and fields out of range: month 13, 29 February in the non-leap year 2023, and hour
  // 24.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:34:56", "premature end of input"},
      {"2024-05-01T10:34:56Zx", "trailing input"},
      {"2024/05/01T10:34:56Z", "input contains invalid characters"},
      {"2024-13-01T10:34:56Z", "input is out of range"},
      {"2023-02-29T10:34:56Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
  };
  for (const auto& b : bad) {
    auto t = Instant::parse_rfc3339(b.text);
    ASSERT_FALSE(t) << b.text;
    EXPECT_EQ(t.error(), b.error) << b.text;
  }
}

// Only the required members and the status are set here. At 1,714,566,896,789 ms the timestamp is
// written as ".789Z".
UploadResult sample_result() {
  UploadResult r;
  r.id = "u1";
  r.file_name = "a.StormReplay";
  r.file_hash = "ab";
  r.tarvex_status = UploadStatus::success("ok");
  r.uploaded_at = Instant::from_unix_ms(1'714'566'896'789);
  return r;
}

TEST(UploadResultJson, AbsentMembersNullOrOmitted) {
  UploadResult r = sample_result();
  // With optionals unset, map_name and game_result are still written as null. fingerprint,
  // game_length_secs, player_hero and player_winner are left out, and batch_mode is written as
  // false.
  EXPECT_EQ(write(r),
            R"({"id":"u1","file_name":"a.StormReplay","file_hash":"ab","tarvex_status":{"type":"Success","message":"ok"},)"
            R"("map_name":null,"game_result":null,"uploaded_at":"2024-05-01T12:34:56.789Z","batch_mode":false})");
  r.fingerprint = "fp";
  r.map_name = "Cursed Hollow";
  r.game_result = "Storm League (2.55)";
  r.game_length_secs = 1234;
  r.player_hero = "Jaina";
  r.player_winner = true;
  r.batch_mode = true;
  // fingerprint is set after the other fields but is written right after file_hash, so member
  // order does not follow the order fields were set.
  const std::string full =
      R"({"id":"u1","file_name":"a.StormReplay","file_hash":"ab","fingerprint":"fp",)"
      R"x("tarvex_status":{"type":"Success","message":"ok"},"map_name":"Cursed Hollow","game_result":"Storm League (2.55)",)x"
      R"("game_length_secs":1234,"player_hero":"Jaina","player_winner":true,"uploaded_at":"2024-05-01T12:34:56.789Z",)"
      R"("batch_mode":true})";
  EXPECT_EQ(write(r), full);
  // Reading the full writer output gives a record equal to the one written, with every optional
  // filled.
  auto back = read<UploadResult>(full);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
}

// base has neither tarvex_status nor uploaded_at, so each case adds its own. The cases cover a
// bare status string, offsets, unknown members, null against absent, duplicates, a negative count
// and positional arrays.
TEST(UploadResultJson, Reader) {
  const std::string base = R"("id":"u1","file_name":"a","file_hash":"")";
  struct Case {
    std::string json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{" + base + R"(,"tarvex_status":"Success","uploaded_at":"2024-05-01T12:00:00+02:00","newer":{"x":1}})", nullptr},
      {"{" + base + R"(,"tarvex_status":"Success","uploaded_at":"2024-05-01T10:00:00Z","batch_mode":null})",
       "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"tarvex_status":"Success"})", "missing field `uploaded_at`"},
      {"{" + base + R"(,"tarvex_status":"queued","uploaded_at":"2024-05-01T10:00:00Z"})",
       "unknown upload status type: queued"},
      {"{" + base + R"(,"tarvex_status":{"message":"x"},"uploaded_at":"2024-05-01T10:00:00Z"})",
       "data did not match any variant of untagged enum RawUploadStatus"},
      {"{" + base + R"(,"tarvex_status":"Success","uploaded_at":"yesterday"})", "input contains invalid characters"},
      {"{" + base + R"(,"id":"again","tarvex_status":"Success","uploaded_at":"2024-05-01T10:00:00Z"})",
       "duplicate field `id`"},
      {"{" + base + R"(,"tarvex_status":"Success","uploaded_at":"2024-05-01T10:00:00Z","game_length_secs":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"("text")", "invalid type: string \"text\", expected struct UploadResult"},
      {R"(["u1","a","",null,"Success",null,null,null,null,null])",
       "invalid length 10, expected struct UploadResult with 12 elements"},
      {R"(["u1","a",""])", "invalid length 3, expected struct UploadResult with 12 elements"},
      {R"(["u1","a","",null,"Success",null,null,null,null,null,"2024-05-01T10:00:00Z",false,1])",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read<UploadResult>(c.json);
    if (!c.error) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().to_string();
      EXPECT_FALSE(r->batch_mode);
      EXPECT_EQ(r->tarvex_status, UploadStatus::success(""));
      EXPECT_EQ(r->uploaded_at.to_rfc3339(), "2024-05-01T10:00:00Z");
      // In the successful case every optional field is empty, because none of them were in the
      // input.
      EXPECT_FALSE(r->fingerprint || r->map_name || r->game_result || r->game_length_secs || r->player_hero ||
                   r->player_winner);
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  // An 11-element positional array reads correctly. The order is id, file_name, file_hash,
  // fingerprint, status, map_name, game_result, game_length_secs, player_hero, player_winner,
  // uploaded_at, and a missing trailing batch_mode defaults to false.
  auto arr = read<UploadResult>(R"(["u1","a","h","fp","Duplicate","m",null,60,null,false,"2024-05-01T10:00:00Z"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->fingerprint, "fp");
  EXPECT_EQ(arr->tarvex_status, UploadStatus::duplicate());
  EXPECT_EQ(arr->game_length_secs, 60u);
  EXPECT_EQ(arr->player_winner, false);
  EXPECT_FALSE(arr->batch_mode);
}

// When the quota optionals are unset the payload writes 8 members. Setting quota_reset_at_ms and
// quota_message brings it to 10. fmt_debug prints all ten, with Some(...) around each set
// optional.
TEST(EventPayloads, MemberCountsAndOrder) {
  ScanCompletePayload done;
  done.processed = 3;
  done.total = 4;
  EXPECT_EQ(write(done),
            R"({"processed":3,"total":4,"duplicates":0,"skipped":0,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})");
  done.quota_reached = true;
  done.quota_deferred = 1;
  done.quota_reset_at_ms = 1700000000000;
  done.quota_message = "Daily limit";
  EXPECT_EQ(tj::to_value(done).as_object().size(), 10u);
  EXPECT_EQ(fmt_debug(done),
            "ScanCompletePayload { processed: 3, total: 4, duplicates: 0, skipped: 0, uploaded: 0, errors: 0, "
            "quota_reached: true, quota_deferred: 1, quota_reset_at_ms: Some(1700000000000), "
            "quota_message: Some(\"Daily limit\") }");

  // Aggregate initialisation follows declaration order: processed, total, duplicates, skipped,
  // uploaded, errors, scanned, then stage.
  ScanProgressPayload progress{1, 2, 3, 4, 5, 6, 7, "hashing"};
  EXPECT_EQ(write(progress),
            R"({"processed":1,"total":2,"duplicates":3,"skipped":4,"uploaded":5,"errors":6,"scanned":7,"stage":"hashing"})");

  EXPECT_EQ(write(UploadProgressPayload{"id", "f", "uploading", 100}),
            R"({"id":"id","file_name":"f","stage":"uploading","progress":100})");

  // directory and error are written as null when absent. The daily quota members and
  // toon_limit_exceeded are left out until they are set, and then they follow dry_run.
  WatcherStatus ws;
  ws.status = "watching";
  EXPECT_EQ(write(ws), R"({"status":"watching","directory":null,"error":null,"dry_run":false})");
  ws.directory = "/r";
  ws.daily_quota_reset_at_ms = 5;
  ws.daily_quota_message = "q";
  // OwnerToonLimit takes its five counts in order and writes them under camelCase names.
  ws.toon_limit_exceeded = OwnerToonLimit{1, 2, 3, 4, 5};
  EXPECT_EQ(write(ws),
            R"({"status":"watching","directory":"/r","error":null,"dry_run":false,"daily_quota_reset_at_ms":5,)"
            R"("daily_quota_message":"q","toon_limit_exceeded":{"localCount":1,"serverClaimedCount":2,)"
            R"("projectedCount":3,"maxAllowed":4,"pausedFoldersCount":5}})");

  // 1000 ms is a whole second, so detected_at is written with no fraction as 00:00:01Z.
  DetectedReplay d{"d1", "/r/a.StormReplay", "a.StormReplay", 99, Instant::from_unix_ms(1000)};
  EXPECT_EQ(write(d),
            R"({"id":"d1","file_path":"/r/a.StormReplay","file_name":"a.StormReplay","file_size":99,)"
            R"("detected_at":"1970-01-01T00:00:01Z"})");

  // An absent playerName is written as null, not left out, and this record uses camelCase member
  // names.
  LocalToonFolder f{"1-Hero-1-2", 1, 10, 20, std::nullopt, "A#1", true};
  EXPECT_EQ(write(f),
            R"({"toonHandle":"1-Hero-1-2","region":1,"replayCount":10,"latestReplayMs":20,"playerName":null,)"
            R"("battletag":"A#1","claimedOnServer":true})");
}

// A NaN win_rate is written as null, because JSON has no NaN. The empty ratings map is written as
// {} and the empty hero list as [].
TEST(LobbyRecords, Writers) {
  LobbyPlayerScout p;
  p.slot = 1;
  p.team = 0;
  p.battletag = "A#1";
  p.party_size = 1;
  p.win_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write(p),
            R"({"slot":1,"team":0,"battletag":"A#1","partyId":null,"partySize":1,"gamesPlayed":0,"wins":0,)"
            R"("losses":0,"winRate":null,"ratingsByMode":{},"topHeroes":[]})");

  // By default players is empty, loading is false and error is null.
  ActiveLobby lobby;
  lobby.lobby_hash = "h";
  lobby.region = 2;
  lobby.detected_at = Instant::from_unix_ms(0);
  lobby.source = "live";
  lobby.recommended_mode = "Storm League";
  EXPECT_EQ(write(lobby),
            R"({"lobbyHash":"h","region":2,"detectedAt":"1970-01-01T00:00:00Z","source":"live",)"
            R"("recommendedMode":"Storm League","players":[],"loading":false,"error":null})");

  // include_legacy is left out while it is nullopt and is written once it is set, even when it is
  // false.
  LobbyScoutRequest req{2, {LobbyPlayer{0, 1, "B#2", std::nullopt, 1}}, std::nullopt};
  EXPECT_EQ(write(req),
            R"({"region":2,"players":[{"slot":0,"team":1,"battletag":"B#2","partyId":null,"partySize":1}]})");
  req.include_legacy = false;
  EXPECT_EQ(write(req),
            R"({"region":2,"players":[{"slot":0,"team":1,"battletag":"B#2","partyId":null,"partySize":1}],)"
            R"("includeLegacy":false})");
}

// Only slot, team, battletag and partySize are required. The unknown "mmr" member is skipped,
// counts default to 0, win_rate defaults to 0.0, and the map and list default to empty.
TEST(LobbyRecords, PlayerScoutReader) {
  auto minimal = read<LobbyPlayerScout>(R"({"slot":3,"team":1,"battletag":"A#1","partySize":2,"mmr":9})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->slot, 3);
  EXPECT_FALSE(minimal->party_id);
  EXPECT_FALSE(minimal->hero);
  EXPECT_EQ(minimal->games_played, 0u);
  EXPECT_EQ(minimal->win_rate, 0.0);
  EXPECT_TRUE(minimal->ratings_by_mode.empty());
  EXPECT_TRUE(minimal->top_heroes.empty());

  // winRate is given as the integer 60 and reads into a double. The second rating gives its hero
  // stat as the positional array [hero, gamesPlayed, wins, losses, winRate, mmr], and that array
  // equals the object-form stat at the top level.
  const char* full = R"({"slot":3,"team":1,"battletag":"A#1","partyId":"p","partySize":2,"hero":"Li Li",
    "gamesPlayed":10,"wins":6,"losses":4,"winRate":60,
    "ratingsByMode":{"Storm League":{"gameType":"SL","mmr":-5,"leagueTier":"gold","isCalibrating":false,
      "gamesPlayed":1,"wins":1,"losses":0,"winRate":1.0},
      "Storm League":{"gameType":"SL2","mmr":7,"leagueTier":"gold","isCalibrating":true,
      "gamesPlayed":1,"wins":1,"losses":0,"winRate":1.0,"topHeroes":[["Li Li",1,1,0,0.5,3]]}},
    "topHeroes":[{"hero":"Li Li","gamesPlayed":1,"wins":1,"losses":0,"winRate":0.5,"mmr":3}]})";
  auto p = read<LobbyPlayerScout>(full);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->win_rate, 60.0);
  ASSERT_EQ(p->ratings_by_mode.size(), 1u);
  // A mode named twice keeps the later rating.
  EXPECT_EQ(p->ratings_by_mode.at("Storm League").game_type, "SL2");
  ASSERT_EQ(p->ratings_by_mode.at("Storm League").top_heroes.size(), 1u);
  EXPECT_EQ(p->ratings_by_mode.at("Storm League").top_heroes[0], p->top_heroes[0]);
  // Writing the parsed player and reading it again gives an equal value, so the later duplicate
  // rating survives the round trip.
  auto again = read<LobbyPlayerScout>(write(*p));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *p);

  // The cases cover a missing partySize, slot 256 (one above the u8 maximum), a null for a u32
  // count (null is not treated as absent), a repeated slot, a 4-element array against the 12
  // required, and a bare integer.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"slot":3,"team":1,"battletag":"A#1"})", "missing field `partySize`"},
      {R"({"slot":256,"team":1,"battletag":"A#1","partySize":2})", "invalid value: integer `256`, expected u8"},
      {R"({"slot":3,"team":1,"battletag":"A#1","partySize":2,"wins":null})", "invalid type: null, expected u32"},
      {R"({"slot":3,"slot":3,"team":1,"battletag":"A#1","partySize":2})", "duplicate field `slot`"},
      {R"([3,1,"A#1",null])", "invalid length 4, expected struct LobbyPlayerScout with 12 elements"},
      {"7", "invalid type: integer `7`, expected struct LobbyPlayerScout"},
  };
  for (const auto& b : bad) {
    auto r = read<LobbyPlayerScout>(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().message, b.error) << b.json;
  }
}

// topHeroes may be left out of a rating, but the writer always prints it as []. winRate is
// required here, while in LobbyPlayerScout it defaults to 0.
TEST(LobbyRecords, RatingAndHeroReaders) {
  auto rating = read<LobbyModeRating>(
      R"({"gameType":"QM","mmr":2100,"leagueTier":"diamond","isCalibrating":true,"gamesPlayed":5,"wins":3,"losses":2,"winRate":0.6})");
  ASSERT_TRUE(rating) << rating.error().to_string();
  EXPECT_TRUE(rating->top_heroes.empty());
  EXPECT_EQ(write(*rating),
            R"({"gameType":"QM","mmr":2100,"leagueTier":"diamond","isCalibrating":true,"gamesPlayed":5,"wins":3,)"
            R"("losses":2,"winRate":0.6,"topHeroes":[]})");
  auto no_rate = read<LobbyModeRating>(
      R"({"gameType":"QM","mmr":2100,"leagueTier":"diamond","isCalibrating":true,"gamesPlayed":5,"wins":3,"losses":2})");
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(no_rate.error().message, "missing field `winRate`");

  // A hero stat requires mmr. -2,147,483,649 is one below the i32 minimum and is rejected by
  // value, not by type.
  auto hero = read<LobbyHeroStat>(R"({"hero":"Raynor","gamesPlayed":1,"wins":1,"losses":0,"winRate":1})");
  ASSERT_FALSE(hero);
  EXPECT_EQ(hero.error().message, "missing field `mmr`");
  auto low = read<LobbyHeroStat>(R"({"hero":"Raynor","gamesPlayed":1,"wins":1,"losses":0,"winRate":1,"mmr":-2147483649})");
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message, "invalid value: integer `-2147483649`, expected i32");
}

TEST(AccountRecords, ReadersAndWriters) {
  // Members are read in any order, but the writer always puts them as battletag, region,
  // isPrimary.
  auto tag = read<LinkedBattletagSummary>(R"({"isPrimary":true,"region":2,"battletag":"A#1"})");
  ASSERT_TRUE(tag);
  EXPECT_EQ(write(*tag), R"({"battletag":"A#1","region":2,"isPrimary":true})");
  auto missing = read<LinkedBattletagSummary>(R"({"isPrimary":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `battletag`");

  // A null region is accepted, and an absent battletag is written as null. The two-element array
  // form reads with region in second place.
  auto toon = read<ClaimedToonSummary>(R"({"handle":"1-Hero-1-2","region":null})");
  ASSERT_TRUE(toon);
  EXPECT_EQ(write(*toon), R"({"handle":"1-Hero-1-2","region":null,"battletag":null})");
  auto toon_arr = read<ClaimedToonSummary>(R"(["1-Hero-1-2",1])");
  ASSERT_TRUE(toon_arr);
  EXPECT_EQ(toon_arr->region, 1);

  // claimedToonsCount is a stored field of its own. It stays 0 even though claimed_toons holds one
  // entry.
  AccountStatus a;
  a.claimed_toons.push_back(*toon);
  EXPECT_EQ(write(a),
            R"({"paired":false,"installId":null,"standing":null,"acceptedUploads":0,"maskedEmail":null,)"
            R"("subscriptionStatus":null,"linkedBattletags":[],"unlinkedDiscoveredCount":0,)"
            R"("claimedToons":[{"handle":"1-Hero-1-2","region":null,"battletag":null}],"claimedToonsCount":0,)"
            R"("effectiveClaimedToonsCount":0})");
  a.max_claimed_toons = 3;
  // maxClaimedToons is left out until it is set, and then it is written last, after
  // effectiveClaimedToonsCount.
  EXPECT_NE(write(a).find(R"("effectiveClaimedToonsCount":0,"maxClaimedToons":3})"), std::string::npos);
  EXPECT_EQ(write(PairingStart{"ABC", "https://x/claim", 17}),
            R"({"verifyCode":"ABC","claimUrl":"https://x/claim","expiresAtMs":17})");
}

TEST(DebugForms, QuotingAndOptionals) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("/home/a \"b\"\\c\n")), R"(Some("/home/a \"b\"\\c\n"))");
  EXPECT_EQ(debug_quoted(std::string_view("\x01", 1)), R"("\u{1}")");
  EXPECT_EQ(debug_optional_list(std::vector<std::string>{"1-Hero-1-2", "2-Hero-1-3"}),
            R"(Some(["1-Hero-1-2", "2-Hero-1-3"]))");
  EXPECT_EQ(debug_optional_list(std::vector<std::string>{}), "Some([])");
  EXPECT_EQ(debug_optional_list(std::nullopt), "None");
}

}  // namespace
