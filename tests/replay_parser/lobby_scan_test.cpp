// The lobby-file scan over small hand-built blobs and the two real lobby files.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/json.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void filler(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0xEE); }

// One lobby record: the marker, three ignored bytes, the kind byte, for the
// party kind eight more key bytes, then the length byte and the tag.
void record(Bytes& b, std::uint8_t kind, std::string_view tag, std::uint8_t key_byte = 0x55,
            std::optional<std::uint8_t> length = std::nullopt) {
  const std::uint8_t marker[] = {0, 0, 0, 0, 0, 0, 0, 0x40, 0};
  b.insert(b.end(), std::begin(marker), std::end(marker));
  b.insert(b.end(), {0x01, 0x02, 0x03});
  b.push_back(kind);
  if (kind >= 0x10 && kind <= 0x1F) b.insert(b.end(), 8, key_byte);
  b.push_back(length.value_or(static_cast<std::uint8_t>(tag.size())));
  append(b, tag);
  filler(b, 20);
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

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::filesystem::path kReplays = TARVEX_REPLAY_DIR;

TEST(LobbyScan, RankedLobbyFile) {
  auto path = kReplays / "replay.server.StormLeague1_89566.battlelobby";
  auto bytes = read_file(path);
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
  auto bytes = read_file(path);
  auto scan = scan_battlelobby(bytes);
  EXPECT_EQ(scan.lobby_hash, sha256_hex(bytes));
  EXPECT_EQ(scan.players.size(), 1u);
  EXPECT_FALSE(scan_live_battlelobby_job(path).has_value());
  EXPECT_FALSE(scan_live_battlelobby_job(kReplays / "no-such.battlelobby").has_value());
}

}  // namespace
}  // namespace tarvex::replay_parser
