// The lobby-file scan over small hand-built blobs and the two real lobby files.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "replay_parser/replay_parser.h"
#include "common/test_support.h"

namespace tarvex::replay_parser {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void filler(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0xEE); }

using KeyBytes = std::array<std::uint8_t, 8>;

// One lobby record: the marker, three ignored bytes, the kind byte, for the
// party kind eight more key bytes, then the length byte and the tag.
void keyed_record(Bytes& b, std::uint8_t kind, std::string_view tag, const KeyBytes& key,
                  std::optional<std::uint8_t> length = std::nullopt) {
  const std::uint8_t marker[] = {0, 0, 0, 0, 0, 0, 0, 0x40, 0};
  b.insert(b.end(), std::begin(marker), std::end(marker));
  b.insert(b.end(), {0x01, 0x02, 0x03});
  b.push_back(kind);
  if (kind >= 0x10 && kind <= 0x1F) b.insert(b.end(), key.begin(), key.end());
  b.push_back(length.value_or(static_cast<std::uint8_t>(tag.size())));
  append(b, tag);
  filler(b, 20);
}

void record(Bytes& b, std::uint8_t kind, std::string_view tag, std::uint8_t key_byte = 0x55,
            std::optional<std::uint8_t> length = std::nullopt) {
  KeyBytes key;
  key.fill(key_byte);
  keyed_record(b, kind, tag, key, length);
}

KeyBytes key_text(std::string_view text) {
  KeyBytes key{};
  std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
  return key;
}

std::vector<std::string> tags(const BattleLobbyScan& scan) {
  std::vector<std::string> out;
  for (const auto& p : scan.players) out.push_back(p.battletag);
  return out;
}

std::string sha256_hex(const Bytes& b) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(LobbyScan, MarkerKindsAndTagRules) {
  Bytes b;
  filler(b, 4);
  record(b, 0x17, "Alice#1234");
  record(b, 0x25, "Bobby#56789");
  record(b, 0x30, "Carol#1111");            // unknown kind
  record(b, 0x25, "Dave#2222", 0, 6);       // length byte too small
  record(b, 0x25, "A#12345678");            // one-character name
  record(b, 0x25, "Alan#123");              // three digits
  record(b, 0x25, "Alice#123456789");       // nine digits
  record(b, 0x25, "Al#ice#1234");           // two "#"
  record(b, 0x25, "Bob/x#1234");            // separator in the name
  record(b, 0x25, "Bobby#56789");           // the same tag again
  record(b, 0x25, "Zo\xC3\xAB#4321");       // a non-ASCII name
  auto scan = scan_battlelobby(b);
  EXPECT_EQ(tags(scan), (std::vector<std::string>{"Alice#1234", "Bobby#56789", "Zo\xC3\xAB#4321"}));
  EXPECT_EQ(scan.lobby_hash, sha256_hex(b));
  for (std::size_t i = 0; i < scan.players.size(); ++i) {
    EXPECT_EQ(scan.players[i].slot, i);
    EXPECT_EQ(scan.players[i].team, 0);
    EXPECT_EQ(scan.players[i].party_size, 1);
    EXPECT_FALSE(scan.players[i].party_id.has_value());
  }
}

TEST(LobbyScan, LengthByteAboveForty) {
  Bytes b;
  record(b, 0x25, "Alice#1234");
  record(b, 0x25, "Bobby#5678", 0, 41);
  record(b, 0x25, "Carol#9012");
  EXPECT_EQ(tags(scan_battlelobby(b)), (std::vector<std::string>{"Alice#1234", "Carol#9012"}));
}

TEST(LobbyScan, PartiesAndTeams) {
  Bytes b;
  record(b, 0x17, "Anna#1001", 0xA1);
  record(b, 0x17, "Bert#1002", 0xA1);
  record(b, 0x17, "Cleo#1003", 0xB2);
  record(b, 0x25, "Dirk#1004");
  record(b, 0x17, "Emil#1005", 0xC3);
  record(b, 0x17, "Fran#1006", 0xB2);  // same key as Cleo, but on the other team
  record(b, 0x17, "Gust#1007", 0xC3);
  record(b, 0x17, "Hugo#1008", 0xC3);
  auto scan = scan_battlelobby(b);
  ASSERT_EQ(scan.players.size(), 8u);
  auto party = [&](std::size_t i) { return scan.players[i].party_id.value_or("-"); };
  EXPECT_EQ(party(0), "party-1");
  EXPECT_EQ(party(1), "party-1");
  EXPECT_EQ(scan.players[0].party_size, 2);
  EXPECT_EQ(party(2), "-");
  EXPECT_EQ(party(5), "-");
  EXPECT_EQ(party(4), "-");  // team 0 alone with its key
  EXPECT_EQ(party(6), "party-2");
  EXPECT_EQ(party(7), "party-2");
  EXPECT_EQ(scan.players[6].party_size, 2);
  EXPECT_EQ(scan.players[5].team, 1);
  EXPECT_EQ(scan.players[5].slot, 5);
  EXPECT_EQ(scan.players[4].team, 0);
}

// The party rule written the plain way: walk the groups found so far for
// each tag. The scan must give exactly this.
struct LobbyRecord {
  std::string tag;
  std::optional<KeyBytes> key;  // party kind when set
};

std::vector<std::pair<std::optional<std::string>, int>> parties_the_slow_way(const std::vector<LobbyRecord>& records) {
  std::vector<std::pair<std::pair<int, KeyBytes>, std::vector<std::size_t>>> groups;
  for (std::size_t pos = 0; pos < records.size(); ++pos) {
    if (!records[pos].key) continue;
    std::pair<int, KeyBytes> key{pos < 5 ? 0 : 1, *records[pos].key};
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
    if (g == groups.end()) groups.push_back({key, {pos}});
    else g->second.push_back(pos);
  }
  std::vector<std::pair<std::optional<std::string>, int>> out(records.size(), {std::nullopt, 1});
  int number = 0;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    ++number;
    for (auto pos : members) out[pos] = {"party-" + std::to_string(number), static_cast<int>(members.size())};
  }
  return out;
}

std::vector<std::pair<std::optional<std::string>, int>> parties_of(const BattleLobbyScan& scan) {
  std::vector<std::pair<std::optional<std::string>, int>> out;
  for (const auto& p : scan.players) out.push_back({p.party_id, p.party_size});
  return out;
}

Bytes lobby_of(const std::vector<LobbyRecord>& records) {
  Bytes b;
  filler(b, 8);
  for (const auto& r : records) {
    if (r.key) keyed_record(b, 0x17, r.tag, *r.key);
    else keyed_record(b, 0x25, r.tag, KeyBytes{});
  }
  return b;
}

TEST(LobbyScan, PartiesMatchTheSlowWayOnSmallLobbies) {
  // Keys drawn from a small pool so that parties form on both teams, repeat
  // across teams, and first appear in an order unrelated to the key bytes
  // (numbering follows first appearance, never the keys' sort order).
  const std::vector<KeyBytes> pool = {key_text("zz-party"), key_text("aa-party"), key_text("mm-party"),
                                      key_text("bb-party")};
  for (std::uint32_t seed : {1u, 7u, 42u, 1234u, 99991u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::uint32_t state = seed;
    auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 16; };
    std::vector<LobbyRecord> records;
    for (int i = 0; i < 30; ++i) {
      LobbyRecord r{fmt::format("Pl{}#{}", i, 1000 + next() % 9000), std::nullopt};
      if (next() % 5 != 0) r.key = pool[next() % pool.size()];
      records.push_back(std::move(r));
    }
    auto scan = scan_battlelobby(lobby_of(records));
    ASSERT_EQ(scan.players.size(), records.size());
    EXPECT_EQ(parties_of(scan), parties_the_slow_way(records));
  }
}

TEST(LobbyScan, ManyDistinctPartyKeysScanQuickly) {
  // A crafted lobby file with 64,000 tags, each behind its own party key, and
  // parties planted among them. Numbering by first appearance gives party-1
  // to the team-0 pair, party-2 to the pair at 7 and 8 and party-3 to the
  // pair far apart, although the last one's key sorts first; the pair past
  // what a lobby holds is never read.
  constexpr std::size_t kTags = 64'000;
  constexpr std::size_t kLast = BATTLELOBBY_MAX_PLAYERS - 1;
  std::vector<LobbyRecord> records;
  records.reserve(kTags);
  for (std::size_t i = 0; i < kTags; ++i) {
    std::string digits = std::to_string(10'000 + i);
    records.push_back({"Pl#" + digits, key_text("key" + digits)});
  }
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> planted = {
      {2, 3, "party-1"}, {7, 8, "party-2"}, {10, kLast, "party-3"}};
  records[2].key = records[3].key = key_text("mm-party");
  records[7].key = records[8].key = key_text("zz-party");
  records[10].key = records[kLast].key = key_text("aa-party");
  records[kLast + 1].key = records[63'000].key = key_text("bb-party");
  const Bytes lobby = lobby_of(records);

  const auto started = std::chrono::steady_clock::now();
  const auto scan = scan_battlelobby(lobby);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
  std::printf("[ timing ] scan of a %zu-byte lobby with %zu tags: %.1f ms\n", lobby.size(), kTags, took.count());

  ASSERT_EQ(scan.players.size(), BATTLELOBBY_MAX_PLAYERS);
  EXPECT_EQ(scan.players[kLast].battletag, "Pl#" + std::to_string(10'000 + kLast));
  std::vector<std::pair<std::optional<std::string>, int>> expected(BATTLELOBBY_MAX_PLAYERS, {std::nullopt, 1});
  for (const auto& [a, b, id] : planted) expected[a] = expected[b] = {id, 2};
  EXPECT_EQ(parties_of(scan), expected);
}

TEST(LobbyScan, HashScanFallback) {
  Bytes b;
  record(b, 0x25, "Alice#1234");
  b.push_back(0x01);
  append(b, "Zo\xC3\xAB#98765");
  b.push_back(0x00);
  append(b, "  -Kai_-#1234");
  b.push_back(0x00);
  append(b, "Alice#1234");  // already found by the marker scan
  b.push_back(0x00);
  append(b, "##1234");      // nothing between the two "#"
  b.push_back(0x00);
  append(b, "Long#123456789");
  filler(b, 4);
  EXPECT_EQ(tags(scan_battlelobby(b)), (std::vector<std::string>{"Alice#1234", "Zo\xC3\xAB#98765", "-Kai_-#1234"}));

  // Too short for the marker scan; the hash scan still runs.
  Bytes tiny;
  append(tiny, "\x01Tom#12345");
  EXPECT_EQ(tags(scan_battlelobby(tiny)), (std::vector<std::string>{"Tom#12345"}));
  EXPECT_TRUE(scan_battlelobby(Bytes{}).players.empty());
}

TEST(LobbyScan, RegionFromFirstHandle) {
  auto region_of = [](std::vector<std::string> handles) {
    Bytes b;
    filler(b, 3);
    for (const auto& h : handles) {
      append(b, std::string("s2ma\0\0", 6));
      append(b, h);
      filler(b, 3);
    }
    return scan_battlelobby(b).region;
  };
  EXPECT_EQ(region_of({"US", "EU"}), 1);
  EXPECT_EQ(region_of({"EU"}), 2);
  EXPECT_EQ(region_of({"KR"}), 3);
  EXPECT_EQ(region_of({"CN"}), 5);
  EXPECT_EQ(region_of({}), 1);
  Bytes cut;
  append(cut, std::string("s2ma\0\0E", 7));
  EXPECT_EQ(scan_battlelobby(cut).region, 1);
}

using tarvex::test_support::read_bytes;

const std::filesystem::path kReplays = TARVEX_REPLAY_DIR;

TEST(LobbyScan, RankedLobbyFile) {
  auto path = kReplays / "replay.server.StormLeague1_89566.battlelobby";
  auto bytes = read_bytes(path);
  auto scan = scan_battlelobby(bytes);
  EXPECT_EQ(scan.lobby_hash, sha256_hex(bytes));

  std::ifstream facts_in(kReplays / "facts" / "HanamuraSL1_89566.json");
  auto facts = json::parse(std::string((std::istreambuf_iterator<char>(facts_in)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(facts.has_value());
  const auto& players = facts->find("players")->as_array();
  ASSERT_EQ(scan.players.size(), players.size());
  int in_party = 0;
  for (std::size_t i = 0; i < players.size(); ++i) {
    const auto& tag = scan.players[i].battletag;
    EXPECT_EQ(tag.substr(0, tag.find('#')), players[i].find("name")->as_string()) << i;
    EXPECT_EQ(scan.players[i].team, i < 5 ? 0 : 1);
    if (scan.players[i].party_id) {
      ++in_party;
      EXPECT_EQ(*scan.players[i].party_id, "party-1");
      EXPECT_EQ(scan.players[i].party_size, 2);
    }
  }
  EXPECT_EQ(in_party, 2);

  auto live = scan_live_battlelobby_job(path);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(*live, scan);
}

TEST(LobbyScan, CustomLobbyFileHasOneTag) {
  auto path = kReplays / "replay.server.Custom1_90670.battlelobby";
  auto bytes = read_bytes(path);
  auto scan = scan_battlelobby(bytes);
  EXPECT_EQ(scan.lobby_hash, sha256_hex(bytes));
  EXPECT_EQ(scan.players.size(), 1u);
  EXPECT_FALSE(scan_live_battlelobby_job(path).has_value());
  EXPECT_FALSE(scan_live_battlelobby_job(kReplays / "no-such.battlelobby").has_value());
}

}  // namespace
}  // namespace tarvex::replay_parser
