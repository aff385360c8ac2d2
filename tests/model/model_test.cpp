/*
 * Table-driven tests for the model's text helpers: repair of UTF-8 that was read one byte per
 * character, version comparison and parenthesis splitting, game-mode detection from replay init
 * data, and map-name normalisation across languages. Map titles go through repair_text, article
 * stripping and map_match_key folding before the battleground, ARAM and brawl tables are
 * consulted, and one test checks the tables themselves against that folding. The remaining tests
 * cover the fixed vocabularies for draft settings, structure kinds and end-of-game awards,
 * including exact-match and case rules.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "json/json.h"

namespace tarvex::model {
namespace {

// Garbles UTF-8 the way a one-byte-per-character reading does: every byte
// becomes the character of that code.
std::string garble(std::string_view utf8) {
  // Each byte of 0x80 or above is re-encoded as the two-byte UTF-8 form of the code point equal to
  // that byte. For example, é (C3 A9) becomes C3 83 C2 A9, the text "Ã©".
  std::string out;
  for (unsigned char b : utf8) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// A text is repaired only when every character is at most U+00FF and the bytes they stand for form
// valid UTF-8. "Café" stays as it is, since a lone E9 byte is not UTF-8. Cyrillic text above
// U+00FF is only trimmed.
TEST(RepairText, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  Hanamura \t", "Hanamura"},
      {"\u00C3\u00A9", "\u00E9"},
      {"Caf\u00E9", "Caf\u00E9"},                      // one-byte form is not UTF-8
      {"  \u041F\u0440\u0438\u0432\u0435\u0442 ", "\u041F\u0440\u0438\u0432\u0435\u0442"},  // above U+00FF: trim only
      {"\u5DE8\u9F8D\u90E1", "\u5DE8\u9F8D\u90E1"},
      {"   ", ""},
      {"", ""},
      {garble("Comt\u00E9 du Dragon"), "Comt\u00E9 du Dragon"},
      // Garbled texts whose last byte reads as White_Space (U+00A0, U+0085):
      // the whole text must be re-read before anything is trimmed.
      {garble("Voil\u00E0"), "Voil\u00E0"},
      {garble("\u4F0F\u65AF\u51F1\u4E9E\u9444\u9020\u5EE0"), "\u4F0F\u65AF\u51F1\u4E9E\u9444\u9020\u5EE0"},
      {garble("  Voil\u00E0  "), "Voil\u00E0"},
      // A real trailing no-break space on a Latin-1 text still trims away.
      {"Caf\u00E9\u00A0", "Caf\u00E9"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_text(c.input), c.expected) << c.input;
}

// The repaired ending must carry through into the localized map lookup.
TEST(RepairText, MendedEndingsReachTheMapTables) {
  // 沃斯卡亞鑄造廠 ends in 廠 (E5 BB A0): its last garbled character is U+00A0.
  EXPECT_EQ(display_map_name(garble("\u6C83\u65AF\u5361\u4E9E\u9444\u9020\u5EE0")), "Volskaya Foundry");
}

// The result is 1 when a is older than b and -1 when it is newer. Parts compare numerically, and a
// missing part is older than ".0". A PTR suffix, in any case, is older than the same release, but
// numbers decide first. Texts with no numbers compare equal, and surrounding blanks are ignored.
TEST(CompareVersions, Table) {
  struct Case {
    std::string a, b;
    int expected;
  };
  const Case cases[] = {
      {"2.55.3", "2.55.10", 1},       {"2.55.10", "2.55.3", -1},       {"2.55.3", "2.55.3", 0},
      {"2.55.3.91418", "2.55.3", -1}, {"2.55", "2.55.0", 1},           {"2.55.3-ptr", "2.55.3", 1},
      {"2.55.3", "2.55.3-PTR", -1},   {"2.55.3-ptr", "2.55.3-PTR", 0}, {"2.55.4-ptr", "2.55.3", -1},
      {"2.55.3 PTR", "2.55.3", 1},    {"v2.55", "2.55", -1},           {"", "", 0},
      {"abc", "xyz", 0},              {"+2.55", "2.55", 0},            {"2.99999999999999999999", "2.1", 1},
      {" 2.55.3 ", "2.55.3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The outer part is the trimmed text before the first "(", and the inner part is what lies between
// that "(" and the last ")". Empty parts become nullopt, and with no ")" after the "(" the whole
// trimmed text is outer.
TEST(SplitParenthesized, Table) {
  using O = std::optional<std::string>;
  struct Case {
    std::string input;
    O outer, inner;
  };
  const Case cases[] = {
      {"Storm League (2.55.3)", "Storm League", "2.55.3"},
      {"(x)", std::nullopt, "x"},
      {"a ()", "a", std::nullopt},
      {"a) b (c", "a) b (c", std::nullopt},
      {"a (b) c (d)", "a", "b) c (d"},
      {"", std::nullopt, std::nullopt},
      {"  plain  ", "plain", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [outer, inner] = split_parenthesized(c.input);
    EXPECT_EQ(outer, c.outer) << c.input;
    EXPECT_EQ(inner, c.inner) << c.input;
  }
}

// Wraps the options object in the nesting the mode reader looks under: m_syncLobbyState, then
// m_gameDescription, then m_gameOptions.
json::Value init_data(std::string_view options_json) {
  auto v = json::parse(std::string(R"({"m_syncLobbyState":{"m_gameDescription":{"m_gameOptions":)") +
                       std::string(options_json) + "}}}");
  EXPECT_TRUE(v.has_value());
  return *v;
}

// A numeric m_ammId is looked up in the queue table. For 50031, any ARAM map in the name list
// gives ARAM, wherever it appears, and otherwise Brawl. An unknown id gives Unknown even when
// m_amm is false. A string id counts as no id, so m_amm false then gives Custom. With no options
// at all, only a brawl map name yields a mode.
TEST(GameMode, QueueTableAndFallbacks) {
  struct Case {
    std::string options;
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"m_ammId":50001})", {}, "Quick Match"},
      {R"({"m_ammId":50021})", {}, "Versus AI"},
      {R"({"m_ammId":50051})", {}, "Unranked Draft"},
      {R"({"m_ammId":50061})", {}, "Hero League"},
      {R"({"m_ammId":50071})", {}, "Team League"},
      {R"({"m_ammId":50091})", {}, "Storm League"},
      {R"({"m_ammId":50101})", {}, "ARAM"},
      {R"({"m_ammId":50031})", {"Lost Cavern", "x.StormReplay"}, "ARAM"},
      {R"({"m_ammId":50031})", {"x.StormReplay", "Lost Cavern"}, "ARAM"},
      {R"({"m_ammId":50031})", {"Volskaya Foundry"}, "Brawl"},
      {R"({"m_ammId":50031})", {}, "Brawl"},
      {R"({"m_ammId":50041,"m_amm":false})", {"Escape From Braxis"}, "Unknown"},
      {R"({"m_ammId":50002})", {}, "Unknown"},
      {R"({"m_ammId":-1,"m_amm":false})", {}, "Unknown"},
      {R"({"m_amm":false})", {"Escape From Braxis"}, "Custom"},
      {R"({"m_amm":true})", {"Escape From Braxis"}, "Brawl"},
      {R"({"m_ammId":"50001","m_amm":false})", {}, "Custom"},
      {R"({"m_ammId":"50001"})", {"Cursed Hollow"}, "Unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(game_mode_from_init_data(init_data(c.options), c.names), c.expected) << c.options;

  const std::vector<std::string> braxis{"Escape From Braxis (Heroic)"};
  const std::vector<std::string> hollow{"Cursed Hollow"};
  EXPECT_EQ(game_mode_from_init_data(json::Value(), braxis), "Brawl");
  EXPECT_EQ(game_mode_from_init_data(json::Value(), hollow), "Unknown");
}

// Titles in several languages map to one English name after repair, article stripping, and folding
// of accents and apostrophes. Both ö and oe are accepted, and a combining breve folds like the
// precomposed letter. An unknown title comes back trimmed, and a blank one comes back empty.
TEST(MapNames, DisplayNamesAcrossLanguages) {
  struct Case {
    std::string title, expected;
  };
  const Case cases[] = {
      {"Cursed Hollow", "Cursed Hollow"},
      {"Hondonada Maldita", "Cursed Hollow"},
      {"Le Val Maudit", "Cursed Hollow"},
      {"Val maudit", "Cursed Hollow"},
      {"\u5DE8\u9F8D\u90E1", "Dragon Shire"},
      {"overwatchdata", "Hanamura Temple"},
      {"La Tombe de la Reine Araign\u00E9e", "Tomb of the Spider Queen"},
      {"The Towers of Doom", "Towers of Doom"},
      {"L\u2019Usine de Volskaya Industries", "Volskaya Foundry"},
      {"Grabkammer der Spinnenk\u00F6nigin", "Tomb of the Spider Queen"},
      {"Grabkammer der Spinnenkoenigin", "Tomb of the Spider Queen"},
      {"Prze\u0142\u0119cz Alterac", "Alterac Pass"},
      {"Comt\u00C3\u00A9 du Dragon", "Dragon Shire"},
      {"Baie de C\u0153urnoir", "Blackheart's Bay"},
      {"\u0411\u0443\u0445\u0442\u0430 \u0427\u0435\u0440\u043D\u043E\u0441\u0435\u0440\u0434\u0430", "Blackheart's Bay"},
      {"\uD558\uB098\uBB34\uB77C", "Hanamura Temple"},
      {"  Sky Temple ", "Sky Temple"},
      {"Lost Cavern", "Lost Cavern"},
      {"La Cit\u00E9 d'Argent", "Silver City"},
      // A Russian title with й written as и + combining breve.
      {"\u0417\u0430\u0432\u043E\u0434 \u0412\u043E\u043B\u044C\u0441\u043A\u043E\u0438\u0306", "Volskaya Foundry"},
      {"Lost Cavern ARAM Event", "Lost Cavern ARAM Event"},
      {"Escape From Braxis", "Escape From Braxis"},
      {"   ", ""},
      {" --- ", "---"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_map_name(c.title), c.expected) << c.title;
}

// A name matching an ARAM fragment is never a brawl map. canonical_map_name covers only
// battlegrounds, so ARAM and brawl names, blanks and punctuation get nullopt.
TEST(MapNames, AramAndBrawlRecognition) {
  EXPECT_TRUE(is_aram_map("Lost Cavern ARAM Event"));
  EXPECT_FALSE(canonical_map_name("Lost Cavern ARAM Event").has_value());
  EXPECT_TRUE(is_brawl_map("Escape From Braxis"));
  EXPECT_TRUE(is_brawl_map("Some Weekly Brawl"));
  EXPECT_FALSE(is_brawl_map("Lost Cavern Brawl"));  // an ARAM map is never a brawl map
  EXPECT_TRUE(is_aram_map("Lost Cavern Brawl"));
  EXPECT_FALSE(canonical_map_name("Escape From Braxis").has_value());
  for (std::string_view blank : {"", "   "}) {
    EXPECT_FALSE(is_aram_map(blank));
    EXPECT_FALSE(is_brawl_map(blank));
    EXPECT_FALSE(canonical_map_name(blank).has_value());
  }
  EXPECT_FALSE(canonical_map_name("---").has_value());
  EXPECT_EQ(canonical_map_name("Battlefield of Eternity"), std::optional<std::string_view>("Battlefield of Eternity"));
}

// map_match_key lower-cases, strips everything but letters and folds accents. ß becomes ss and Æ
// becomes ae. Ё folds to е, and Σ always becomes σ.
TEST(MapNames, MatchKeyFolding) {
  EXPECT_EQ(map_match_key("Grabkammer der Spinnenk\u00F6nigin"), "grabkammerderspinnenkonigin");
  EXPECT_EQ(map_match_key("Blackheart's Bay"), "blackheartsbay");
  EXPECT_EQ(map_match_key("STRA\u00DFE \u00C6"), "strasseae");
  EXPECT_EQ(map_match_key("\u0401\u043B\u043A\u0430"), "\u0435\u043B\u043A\u0430");  // Ё folds to е
  EXPECT_EQ(map_match_key("\u03A3\u039F\u03A3"), "\u03C3\u03BF\u03C3");              // no final-sigma context
  EXPECT_EQ(map_match_key("!?  "), "");
}

// One leading article is removed, matched as a whole word without regard to case, including elided
// forms with either apostrophe. The rest is trimmed.
TEST(MapNames, StripLeadingArticle) {
  EXPECT_EQ(strip_leading_article("LOS Campos"), "Campos");
  EXPECT_EQ(strip_leading_article("Lasagne"), "Lasagne");
  EXPECT_EQ(strip_leading_article("l'Usine"), "Usine");
  EXPECT_EQ(strip_leading_article("  The   Towers "), "Towers");
  EXPECT_EQ(strip_leading_article("l\u2019Usine"), "Usine");
  // Only one article goes.
  EXPECT_EQ(strip_leading_article("the la x"), "la x");
}

// Every key must already be in map_match_key form, or lookups could never hit it. No key may
// appear twice across the battleground and ARAM tables. There are 15 battleground names, and the
// ARAM tables add 4 more for 19.
TEST(MapNames, TablesAreConsistent) {
  std::map<std::string, std::string> owner;
  auto check_keys = [&](std::span<const MapKey> keys) {
    for (const auto& k : keys) {
      EXPECT_EQ(map_match_key(k.key), k.key) << k.key;
      auto [it, inserted] = owner.emplace(std::string(k.key), std::string(k.name));
      EXPECT_TRUE(inserted || it->second == k.name) << k.key << " belongs to " << it->second << " and " << k.name;
      EXPECT_TRUE(inserted) << "listed twice: " << k.key;
    }
  };
  check_keys(battleground_keys());
  check_keys(aram_map_keys());
  for (auto f : aram_fragments()) EXPECT_EQ(map_match_key(f), f) << f;
  for (auto b : brawl_keys()) EXPECT_EQ(map_match_key(b), b) << b;
  for (const auto& k : battleground_keys()) EXPECT_EQ(battleground_canonical(k.key), std::optional(k.name));
  for (const auto& k : aram_map_keys()) {
    EXPECT_EQ(aram_map_canonical(k.key), std::optional(k.name));
    EXPECT_TRUE(is_aram_map(k.key)) << k.key;
  }
  std::set<std::string_view> names;
  for (const auto& k : battleground_keys()) names.insert(k.name);
  EXPECT_EQ(names.size(), 15u);
  for (const auto& k : aram_map_keys()) names.insert(k.name);
  EXPECT_EQ(names.size(), 19u);
}

// Values are matched after trimming and without regard to case, and blank counts as a valid
// setting. Near-misses such as "lockd" fail.
TEST(Vocabulary, DraftSettingValues) {
  for (std::string_view yes : {"", "   ", " None ", "Locked", "3BAN", "fcfs", "mid2", "Standard", "unknown", "open"})
    EXPECT_TRUE(is_draft_setting_value(yes)) << yes;
  for (std::string_view no : {"ban", "Illidan", "lockd", "nonee"}) EXPECT_FALSE(is_draft_setting_value(no)) << no;
}

// Case on "CORE" is ignored, yet "CoreShield" and "TownWallRadial" have no kind. The exact names
// listed here pin which structures count.
TEST(Vocabulary, StructureKind) {
  using O = std::optional<std::string_view>;
  struct Case {
    std::string name;
    O kind;
  };
  const Case cases[] = {
      {"TownTownHallL2", "Fort"},     {"FortKeep", "Keep"},          {"TownKeepL3", "Keep"},
      {"KingsCore", "Core"},          {"Core", "Core"},              {"CORE", "Core"},
      {"CoreShield", std::nullopt},   {"VanndarStormpike", "Core"},  {"DrekTharFrostwolf", "Core"},
      {"TownCannonTowerL2", "Tower"}, {"Kee", std::nullopt},         {"", std::nullopt},
      {"KingsAide", "Core"},          {"TownWallRadial", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(structure_kind(c.name), c.kind) << c.name;
}

// Award scores match exactly, case and trailing blanks included. Both the EndOfGameAward and the
// EndOfMatchAward spellings resolve, with or without "Boolean" where the table allows it. Each
// table score must be unique and map back to its own award.
TEST(Vocabulary, Awards) {
  EXPECT_EQ(award_name("EndOfGameAwardMVPBoolean"), std::optional<std::string_view>("MVP"));
  EXPECT_EQ(award_name("EndOfGameAwardMostAltarDamageDone"), std::optional<std::string_view>("Cannoneer"));
  EXPECT_EQ(award_name("EndOfGameAwardMostAltarDamageDoneBoolean"), std::optional<std::string_view>("Cannoneer"));
  EXPECT_EQ(award_name("EndOfGameAwardMostTeamfightHeroDamageDoneBoolean"),
            std::optional<std::string_view>("Scrapper"));
  // The spelling the game itself writes into replays names the same awards.
  EXPECT_EQ(award_name("EndOfMatchAwardMVPBoolean"), std::optional<std::string_view>("MVP"));
  EXPECT_EQ(award_name("EndOfMatchAwardMostTeamfightHeroDamageDoneBoolean"),
            std::optional<std::string_view>("Scrapper"));
  for (std::string_view no : {"endofgameawardmvpboolean", "EndOfGameAwardMVPBoolean ", "", "MVP",
                              "EndOfMatchAward", "EndOfMatchAwardMVP"})
    EXPECT_FALSE(award_name(no).has_value()) << no;
  std::set<std::string_view> scores;
  for (const auto& [score, award] : award_table()) {
    EXPECT_TRUE(scores.insert(score).second) << score;
    EXPECT_EQ(award_name(score), std::optional(award));
  }
}

}  // namespace
}  // namespace tarvex::model
