// Save files and replays rebuilt from the sections of a real replay, with
// sections renamed, left out or damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "quarn_replay/mpq.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// user_data holds the replay's user data header. files maps each section name to the bytes
// read_file returned for it, so tests can rebuild archives under other names.
struct Sections {
  Bytes user_data;
  std::map<std::string, Bytes> files;
};

// The sections of the ranked replay (Storm League on Hanamura Temple).
const Sections& ranked() {
  // The static is built once, on the first call, and shared by every test afterwards.
  static const Sections sections = [] {
    std::ifstream in(std::filesystem::path(TARVEX_REPLAY_DIR) / "HanamuraSL1_89566.StormReplay", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto archive = quarn_replay::MpqArchive::open(bytes);
    Sections s;
    s.user_data = *archive->user_data_header();
    // Exactly these five sections are copied. Because section() uses at(), asking for any other
    // name throws std::out_of_range.
    for (const char* name : {"replay.details", "replay.initData", "replay.tracker.events", "replay.attributes.events",
                             "replay.server.battlelobby"})
      s.files[name] = **archive->read_file(name);
    return s;
  }();
  return sections;
}

// Each file is stored as a single zlib unit. Passing false leaves out the user data header:
// parse_summary reports that as an error, while read_save_lobby still reads the archive.
Bytes build(std::vector<std::pair<std::string, Bytes>> files, bool with_user_data = true) {
  std::vector<quarn_test::StoredFile> stored;
  for (auto& [name, data] : files) stored.push_back(quarn_test::single_unit(name, data, quarn_test::Method::Zlib));
  quarn_test::ArchiveOptions options;
  if (with_user_data) options.user_data_header = ranked().user_data;
  return quarn_test::build_archive(stored, options);
}

const Bytes& section(const char* name) { return ranked().files.at(name); }
// The tests expect these three bytes to fail decoding wherever they are stored.
Bytes damaged() { return Bytes{0xFF, 0x00, 0x13}; }

TEST(SaveLobbyArchive, SaveFileSections) {
  // save.details and save.initData hold the replay's own section bytes, so lobby reading takes the
  // same content under save names.
  auto lobby = read_save_lobby(build({{"save.details", section("replay.details")},
                                      {"save.initData", section("replay.initData")}}));
  ASSERT_TRUE(lobby.has_value()) << lobby.error().to_string();
  EXPECT_EQ(lobby->map_name, "Hanamura Temple");
  EXPECT_EQ(lobby->game_mode, "Storm League");
  EXPECT_EQ(lobby->players.size(), 10u);
}

TEST(SaveLobbyArchive, SaveDetailsWinEvenWhenDamaged) {
  // A damaged save.details is reported as a details error, even though a good replay.details is
  // present; the reader does not fall back.
  auto lobby = read_save_lobby(build({{"save.details", damaged()}, {"replay.details", section("replay.details")}}));
  ASSERT_FALSE(lobby.has_value());
  EXPECT_EQ(lobby.error().kind(), ReplayParseError::Kind::Details);
}

TEST(SaveLobbyArchive, MissingDetails) {
  auto lobby = read_save_lobby(build({{"replay.initData", section("replay.initData")}}));
  ASSERT_FALSE(lobby.has_value());
  // When neither details section exists, the error names both candidates.
  EXPECT_EQ(lobby.error().to_string(),
            "Could not decode replay details: Archive does not contain save.details or replay.details");
}

TEST(SaveLobbyArchive, InitDataIsOptional) {
  // Without init data, or with damaged init data, the mode comes from the title alone.
  for (auto files : {std::vector<std::pair<std::string, Bytes>>{{"save.details", section("replay.details")}},
                     std::vector<std::pair<std::string, Bytes>>{{"save.details", section("replay.details")},
                                                                {"save.initData", damaged()},
                                                                {"replay.initData", section("replay.initData")}}}) {
    // The second set shows that a damaged save.initData is not replaced by a good replay.initData;
    // the mode is still "Unknown".
    auto lobby = read_save_lobby(build(files));
    ASSERT_TRUE(lobby.has_value()) << lobby.error().to_string();
    EXPECT_EQ(lobby->game_mode, "Unknown");
    EXPECT_EQ(lobby->map_name, "Hanamura Temple");
  }
}

TEST(SaveLobbyArchive, WithoutHeaderTheNewestProtocolIsTried) {
  // With no user data header, the lobby still decodes all 10 players.
  auto lobby = read_save_lobby(build({{"save.details", section("replay.details")}}, false));
  ASSERT_TRUE(lobby.has_value()) << lobby.error().to_string();
  EXPECT_EQ(lobby->players.size(), 10u);
}

TEST(ReplayArchive, SectionErrors) {
  // A missing details section is reported by section name.
  auto no_details = parse_summary(build({{"replay.initData", section("replay.initData")}}), "x.StormReplay");
  ASSERT_FALSE(no_details.has_value());
  EXPECT_EQ(no_details.error().to_string(), "Could not decode replay details: replay section replay.details is missing");

  auto bad_details = parse_summary(build({{"replay.details", damaged()}}), "x.StormReplay");
  ASSERT_FALSE(bad_details.has_value());
  EXPECT_EQ(bad_details.error().kind(), ReplayParseError::Kind::Details);
  EXPECT_TRUE(bad_details.error().to_string().starts_with("Could not decode replay details: "));

  // parse_summary needs the user data header even when details are present, unlike
  // read_save_lobby.
  auto no_header = parse_summary(build({{"replay.details", section("replay.details")}}, false), "x.StormReplay");
  ASSERT_FALSE(no_header.has_value());
  EXPECT_EQ(no_header.error().to_string(),
            "Not a readable replay archive: replay section user data header is missing");
}

TEST(ReplayArchive, DamagedInitDataIsSilent) {
  // Damaged init data does not make the summary fail; only the mode falls back to "Unknown".
  auto summary = parse_summary(build({{"replay.details", section("replay.details")}, {"replay.initData", damaged()}}),
                               "HanamuraSL.StormReplay");
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(summary->game_mode, "Unknown");
  EXPECT_EQ(summary->players.size(), 10u);
  EXPECT_EQ(summary->fingerprint.size(), 36u);  // random value 0, still a fingerprint
}

TEST(MatchArchive, StreamErrors) {
  std::vector<std::pair<std::string, Bytes>> files = {{"replay.details", section("replay.details")},
                                                      {"replay.initData", section("replay.initData")}};
  // analyze_match needs the tracker events, unlike the summary, so details and init data alone
  // fail.
  auto no_events = analyze_match(build(files), "x.StormReplay");
  ASSERT_FALSE(no_events.has_value());
  EXPECT_EQ(no_events.error().to_string(),
            "Replay event stream is incomplete: replay section replay.tracker.events is missing");

  // The event stream cut short: the error names the last game loop read.
  const auto& events = section("replay.tracker.events");
  // Only the first half of the event bytes is kept. The expected text names a game loop other than
  // 0, so some events were decoded before the stream ran out.
  files.push_back({"replay.tracker.events", Bytes(events.begin(), events.begin() + static_cast<long>(events.size() / 2))});
  auto cut = analyze_match(build(files), "x.StormReplay");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), ReplayParseError::Kind::EventStream);
  EXPECT_NE(cut.error().text().find(" (after game loop "), std::string::npos) << cut.error().text();
  EXPECT_EQ(cut.error().text().find(" (after game loop 0)"), std::string::npos) << cut.error().text();
}

TEST(MatchArchive, WithoutLobbyFileBattletagsComeFromToons) {
  // The lobby file is left out, so each battletag is built as name + "#" + toon_id, as the loop
  // checks.
  auto a = analyze_match(build({{"replay.details", section("replay.details")},
                                {"replay.initData", section("replay.initData")},
                                {"replay.tracker.events", section("replay.tracker.events")},
                                {"replay.attributes.events", section("replay.attributes.events")}}),
                         "x.StormReplay");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  ASSERT_EQ(a->players.size(), 10u);
  for (const auto& p : a->players) EXPECT_EQ(p.battletag, p.name + "#" + std::to_string(p.toon_id));
}

}  // namespace
}  // namespace tarvex::replay_parser
