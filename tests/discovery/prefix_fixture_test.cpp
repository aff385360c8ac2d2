// The home-folder fixture that scan, watcher, command and end-to-end tests
// build on: its replay copies must stay real replays, and its variants must
// differ in bytes but not in match.

#include "common/prefix_fixture.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"
#include "replay_parser/replay_parser.h"

namespace fs = std::filesystem;
using tarvex::test_support::FakeHome;
using tarvex::test_support::Launcher;
using tarvex::test_support::read_bytes;

namespace {

TEST(PrefixFixture, VariantsHashApartButStayTheSameMatch) {
  FakeHome home;
  auto prefix = home.add_prefix(Launcher::SteamNative);
  const std::string replay = "SilverCity1_85267.StormReplay";
  auto account = FakeHome::add_account(prefix.accounts, FakeHome::owner_toon(replay));

  auto plain = FakeHome::add_replay(account, replay);
  auto one = FakeHome::add_replay(account, replay, "copy-1.StormReplay", 1);
  auto two = FakeHome::add_replay(account, replay, "copy-2.StormReplay", 2);
  EXPECT_EQ(plain, prefix.accounts / "61244017" / "1-Hero-1-200999" / "Replays" / "Multiplayer" / replay);

  std::string fingerprint;
  std::set<std::string> hashes;
  for (const auto& p : {plain, one, two}) {
    SCOPED_TRACE(p.string());
    auto bytes = read_bytes(p);
    hashes.insert(tarvex::crypto::sha256_hex(bytes));
    auto summary = tarvex::replay_parser::parse_summary(std::move(bytes), p);
    ASSERT_TRUE(summary);
    if (fingerprint.empty()) fingerprint = summary->fingerprint;
    EXPECT_EQ(summary->fingerprint, fingerprint);
  }
  EXPECT_FALSE(fingerprint.empty());
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(read_bytes(plain), read_bytes(tarvex::test_support::kReplayDir / replay));
}

TEST(PrefixFixture, ToonsComeFromTheFactsWithoutEmptySlots) {
  // A versus-AI game: one human, nine computer slots.
  EXPECT_EQ(FakeHome::replay_toons("AIDragonShire1_75589.StormReplay"), (std::vector<std::string>{"1-Hero-1-1527252"}));
  auto toons = FakeHome::replay_toons("SilverCity1_85267.StormReplay");
  ASSERT_EQ(toons.size(), 10u);
  EXPECT_EQ(toons.front(), "1-Hero-1-200999");
}

}  // namespace
