// The lobby scout by hand: scouting a real replay's lobby against the
// loopback service, and looking the last lobby up again.

#include <sys/stat.h>

#include <fstream>

#include "command_harness.h"
#include "common/prefix_fixture.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHanamura = "HanamuraSL1_89566.StormReplay";
constexpr const char* kLostCavern = "LostCavernTeamAllLeft1.StormReplay";
// The loopback service's lookup answer: Quick Match with no players, so the mode, map and players
// in the results can only come from the replay.
constexpr const char* kAnswer = R"({"recommendedMode":"Quick Match","players":[]})";

// Sets access and modification time alike to s seconds since the epoch; flags 0 follows a link to
// its target. The tests use it to fix which replay is newest.
void set_mtime_s(const fs::path& p, std::int64_t s) {
  struct timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Gives "-" for a missing or non-string member, so an absent "error" reads as "-" and never equals
// a real value.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string("-");
}

TEST(ScoutRecentReplay, AChosenReplayIsLookedUpAndCompletedFromItsDetails) {
  CommandHarness h;
  h.service.always(kScout, testing::Reply{200, kAnswer});
  const fs::path file = FakeHome::copy_replay(kReplayDir / kHanamura, h.dir.path() / kHanamura);
  // Parsed here on its own to get the expected lobby hash and player count independently of the
  // command.
  auto scan = replay_parser::read_replay_battlelobby(file);
  ASSERT_TRUE(scan) << scan.error();

  Answer a = h.invoke("scout_recent_replay", json_args("filePath", file.string()));
  ASSERT_TRUE(a.ok()) << a.error();
  auto lobby = a.json();
  EXPECT_EQ(text(lobby, "lobbyHash"), scan->lobby_hash);
  EXPECT_EQ(text(lobby, "source"), "replay");
  // The service recommended Quick Match; the replay's details know better.
  EXPECT_EQ(text(lobby, "detectedMode"), "Storm League");
  EXPECT_EQ(text(lobby, "recommendedMode"), "Storm League");
  EXPECT_EQ(text(lobby, "gameMap"), "Hanamura Temple") << "from the replay's own details";
  EXPECT_FALSE(lobby.find("loading")->as_bool());
  // The service answered an empty player list, so this count comes from the replay.
  EXPECT_EQ(lobby.find("players")->as_array().size(), scan->players.size());
  ASSERT_EQ(h.service.count(kScout), 1u);
  EXPECT_EQ(h.service.count(kPatch), 1u) << "a chosen file is checked under the current policy";

  // Published loading, then answered, then completed; the page ends with
  // what the command replied, and the stored lobby is the same.
  auto updates = h.payloads("lobby-updated");
  // At least three updates: the loading state, the service's answer and the completed lobby.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates.back(), a.value());
  // Serialising the stored lobby gives the same text as the reply.
  EXPECT_EQ(json::write(to_json(*h.app_state->active_lobby.get())), a.value());
  // The first update published has loading set to true.
  EXPECT_TRUE(json::parse(updates.front()).value().find("loading")->as_bool());
}

TEST(ScoutRecentReplay, WithoutAFileTheNewestReplayOfTheFolderIsScouted) {
  CommandHarness h;
  h.service.always(kScout, testing::Reply{200, kAnswer});
  const fs::path folder = h.dir.path() / "Accounts";
  Account acct = FakeHome::add_account(folder, "1-Hero-1-1822980");
  // Hanamura gets 1.6e9 and LostCavern 1.7e9, so LostCavern is the newest and must be the one
  // scouted.
  set_mtime_s(FakeHome::add_replay(acct, kHanamura), 1'600'000'000);
  const fs::path newer = FakeHome::add_replay(acct, kLostCavern);
  set_mtime_s(newer, 1'700'000'000);
  h.configure_folder(folder);
  auto scan = replay_parser::read_replay_battlelobby(newer);
  ASSERT_TRUE(scan) << scan.error();

  // Absent, null and whitespace-only filePath all mean "no file", so each form falls back to the
  // folder's newest replay.
  for (std::string args : {"{}", R"({"filePath":null})", R"({"filePath":"  "})"}) {
    SCOPED_TRACE(args);
    Answer a = h.invoke("scout_recent_replay", args);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(text(a.json(), "lobbyHash"), scan->lobby_hash);
  }
  EXPECT_EQ(h.service.count(kPatch), 0u) << "no policy refresh for the folder's newest replay";
}

TEST(ScoutRecentReplay, RefusalsLeaveTheLobbyAlone) {
  CommandHarness h;
  const fs::path root = h.dir.path();
  std::ofstream(root / "notes.txt") << "x";
  fs::create_directories(root / "Empty");
  // A .StormSave does not count, so this folder holds no replay.
  std::ofstream(root / "Empty" / "notes.StormSave") << "x";

  // Checked before any folder is set, so the "no directory" refusal comes first.
  EXPECT_EQ(h.invoke("scout_recent_replay").error(), "No replay directory configured");
  h.configure_folder(root / "Missing");
  EXPECT_EQ(h.invoke("scout_recent_replay").error(), "Replay folder does not exist: " + (root / "Missing").string());
  h.configure_folder(root / "Empty");
  EXPECT_EQ(h.invoke("scout_recent_replay").error(), "No .StormReplay files found in your replay folder yet");
  // notes.txt exists, so the refusal here comes from its extension alone.
  EXPECT_EQ(h.invoke("scout_recent_replay", json_args("filePath", (root / "notes.txt").string())).error(),
            "Only .StormReplay files can be uploaded");
  EXPECT_EQ(h.invoke("scout_recent_replay", json_args("filePath", (root / "gone.StormReplay").string())).error(),
            "Cannot open file: No such file or directory");
  // Named like a replay but not an archive, so the refusal comes from the parser.
  std::ofstream(root / "broken.StormReplay") << "not an archive";
  EXPECT_NE(h.invoke("scout_recent_replay", json_args("filePath", (root / "broken.StormReplay").string()))
                .error()
                .find("Invalid MPQ archive"),
            std::string::npos);
  // None of the refusals reached the service, set a lobby, kept a request to retry or published an
  // update.
  EXPECT_EQ(h.service.count(kScout), 0u);
  EXPECT_FALSE(h.app_state->active_lobby.get());
  EXPECT_FALSE(h.app_state->last_scout_request.get());
  EXPECT_TRUE(h.payloads("lobby-updated").empty());
}

TEST(RetryActiveLobby, RepeatsTheLastLookup) {
  CommandHarness h;
  // Before any scout there is nothing stored to repeat.
  EXPECT_EQ(h.invoke("retry_active_lobby").error(), "No active lobby to retry");

  // The service fails first: the lookup's error comes back inside the lobby.
  h.service.on(kScout, testing::Reply{500, R"({"error":"boom"})"});
  h.service.always(kScout, testing::Reply{200, kAnswer});
  const fs::path file = FakeHome::copy_replay(kReplayDir / kHanamura, h.dir.path() / kHanamura);
  Answer failed = h.invoke("scout_recent_replay", json_args("filePath", file.string()));
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_NE(text(failed.json(), "error"), "-");

  Answer retried = h.invoke("retry_active_lobby");
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(text(retried.json(), "error"), "-");
  EXPECT_EQ(text(retried.json(), "lobbyHash"), text(failed.json(), "lobbyHash"));
  EXPECT_EQ(text(retried.json(), "source"), "replay");
  // The map comes from the lobby already shown, not from the service's answer.
  EXPECT_EQ(text(retried.json(), "gameMap"), "Hanamura Temple") << "kept from the lobby shown";
  ASSERT_EQ(h.service.count(kScout), 2u);
  auto requests = h.service.requests(kScout);
  // The retry sends the stored request body unchanged rather than building a new one.
  EXPECT_EQ(requests[0].body, requests[1].body) << "the same request again";
}

}  // namespace
}  // namespace tarvex::test_support
