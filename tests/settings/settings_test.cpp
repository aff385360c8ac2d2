/*
 * Checks the settings module: the JSON reader's strict errors and defaults, the writer's key
 * order, validating and normalising owner handles, resolving the replay folder through a
 * replaceable locator, loading settings.json with migration and lenient fallbacks, and the update
 * path. Update saves the store, publishes to subscribers, calls the host's lobby restart hook,
 * emits a config-changed event and brings launch at login in line. The local TempDir clears the
 * Store cache on both sides of each test, so a reload really reads the file. FakeLogin and
 * Recorder stand in for the host, and host_for wires them in.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/store.h"
#include "common/prefix_fixture.h"
#include "common/test_support.h"

namespace {

using namespace tarvex;
namespace fs = std::filesystem;
namespace tj = tarvex::json;


// Each test starts from an empty store cache, so no test sees another's file.
struct TempDir : tarvex::test_support::TempDir {
  TempDir() : tarvex::test_support::TempDir("tarvex-settings") { platform::Store::forget_all(); }
  ~TempDir() { platform::Store::forget_all(); }
  // The file the service loads, inside the app data folder.
  fs::path store() const { return path() / "settings.json"; }
  // Writes raw text in binary mode, so tests can seed malformed JSON or exact bytes and later
  // compare the file byte for byte.
  void write_store(const std::string& text) const { std::ofstream(store(), std::ios::binary) << text; }
};

// ---------------------------------------------------------------------------
// JSON form
// ---------------------------------------------------------------------------

TEST(SettingsJson, ReaderErrorsAndDefaults) {
  // The three fields every reading requires; each case adds to them or leaves one out. Errors are
  // compared by their exact message text.
  const std::string req = R"("launch_on_startup":false,"desktop_notifications":true,"run_in_background":false)";
  struct Case {
    std::string json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{" + req + "}", nullptr},
      {"{" + req + R"(,"unknown":[1,{"x":2}],"replay_directory":null,"selected_owner_toons":null})", nullptr},
      {R"({"desktop_notifications":true,"run_in_background":true})", "missing field `launch_on_startup`"},
      {R"({"launch_on_startup":true})", "missing field `desktop_notifications`"},
      {R"({"launch_on_startup":true,"desktop_notifications":true,"auto_open_lobby_scout":false})",
       "missing field `run_in_background`"},
      {"{" + req + R"(,"launch_on_startup":true})", "duplicate field `launch_on_startup`"},
      {"{" + req + R"(,"lobby_scout_enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + req + R"(,"replay_directory":7})", "invalid type: integer `7`, expected a string"},
      // The system would take the folder only up to the NUL.
      {"{" + req + R"(,"replay_directory":"/games\u0000/x"})",
       R"(invalid value: string "/games\u0000/x", expected a path without NUL characters)"},
      {"{" + req + R"(,"selected_owner_toons":"1-Hero-1-1"})",
       "invalid type: string \"1-Hero-1-1\", expected a sequence"},
      {"{" + req + R"(,"selected_owner_toons":["1-Hero-1-1",2]})", "invalid type: integer `2`, expected a string"},
      {"{" + req + R"(,"auto_open_lobby_scout":null})", "invalid type: null, expected a boolean"},
      {"[true]", "invalid type: sequence, expected struct Settings"},
      {"null", "invalid type: null, expected struct Settings"},
  };
  // Each text must first be valid JSON. The case then checks only what from_json does with the
  // parsed value.
  for (const auto& c : cases) {
    auto v = tj::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto s = Settings::from_json(*v);
    if (c.error) {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().message, c.error) << c.json;
      continue;
    }
    // The message after << is built only when the assertion fails, so error() is never called on a
    // successful result.
    ASSERT_TRUE(s) << c.json << ": " << s.error().to_string();
    // Unknown keys, even nested ones, are ignored. A null replay folder or selection reads as
    // absent, while a null boolean is an error.
    EXPECT_FALSE(s->replay_directory);
    EXPECT_FALSE(s->launch_on_startup);
    EXPECT_TRUE(s->desktop_notifications);
    EXPECT_FALSE(s->run_in_background);
    EXPECT_TRUE(s->auto_open_lobby_scout);  // missing reads as on
    EXPECT_FALSE(s->lobby_scout_enabled);
    EXPECT_FALSE(s->lobby_scout_notice_dismissed);
    EXPECT_FALSE(s->upgraded_from_v03_lobby_scout);
    EXPECT_FALSE(s->selected_owner_toons);
  }
}

// Default Settings write every field in declaration order, with replay_directory as null and
// selected_owner_toons left out. run_in_background defaults to true here, though reading JSON
// requires it to be present.
TEST(SettingsJson, WriterOrderAndOmittedSelection) {
  Settings s;
  EXPECT_EQ(tj::write(to_json(s)),
            R"({"replay_directory":null,"launch_on_startup":false,"desktop_notifications":true,"run_in_background":true,)"
            R"("auto_open_lobby_scout":true,"lobby_scout_enabled":false,"lobby_scout_notice_dismissed":false,)"
            R"("upgraded_from_v03_lobby_scout":false})");
  s.replay_directory = "/games/replays";
  // An empty selection differs from none: it is written as [], and the round trip through from_str
  // must give an equal value.
  s.selected_owner_toons = std::vector<std::string>{};
  auto text = tj::write(to_json(s));
  EXPECT_TRUE(text.starts_with(R"({"replay_directory":"/games/replays","launch_on_startup":false,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("upgraded_from_v03_lobby_scout":false,"selected_owner_toons":[]})")) << text;
  auto back = tj::from_str<Settings>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// ---------------------------------------------------------------------------
// Toon handles
// ---------------------------------------------------------------------------

TEST(ToonHandles, ValidForms) {
  // The table checks the handle rules: a region digit from 1 to 5, the literal Hero, two runs of
  // ASCII digits, four parts, and at most 32 bytes.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1-Hero-1-123", true},
      {"5-Hero-99-0", true},
      {"2-Hero-2-77", true},
      {"1-hero-1-5", false},       // Hero in exactly this case
      {"6-Hero-1-1", false},       // region 1 to 5
      {"0-Hero-1-1", false},
      {"11-Hero-1-1", false},      // one digit
      {"1-Hero--1", false},        // empty run
      {"1-Hero-1-", false},
      {"1-Hero-1-2-3", false},     // five parts
      {"1-Hero-1", false},
      {"1-Hero-1a-2", false},
      {"1-Hero-+1-2", false},
      {"1-Hero-\xd9\xa1-2", false}, // non-ASCII digit
      {" 1-Hero-1-2", false},      // the test itself does not trim
      {"1-Hero-1-123456789012345678901234", false},  // 33 bytes
      {"1-Hero-1-12345678901234567890123", true},    // 32 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_toon_handle(c.text), c.valid) << c.text;
}

TEST(ToonHandles, Normaliser) {
  using List = std::vector<std::string>;
  // Normalising trims blanks, including Unicode ones, drops invalid entries and exact duplicates
  // after trimming, and keeps first-seen order. A list where everything drops becomes empty, not
  // absent.
  struct Case {
    const char* name;
    std::optional<List> in;
    std::optional<List> out;
  } cases[] = {
      {"none stays none", std::nullopt, std::nullopt},
      {"the settings example",
       List{"  1-Hero-1-123\t", "1-Hero-1-123", "1-hero-1-5", "6-Hero-1-1", "2-Hero-2-77"},
       List{"1-Hero-1-123", "2-Hero-2-77"}},
      {"all dropped gives an empty list", List{"x", "", " "}, List{}},
      {"empty stays empty", List{}, List{}},
      {"order kept", List{"3-Hero-1-9", "1-Hero-1-1"}, List{"3-Hero-1-9", "1-Hero-1-1"}},
      {"Unicode blanks trimmed", List{"\u00a01-Hero-1-7\u3000"}, List{"1-Hero-1-7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_owner_toons(c.in), c.out) << c.name;

  std::set<std::string> set;
  // owner_toon_set does not validate. It trims, lowercases and drops blanks, so "anything-Goes"
  // survives as "anything-goes" and both spellings of 1-Hero-1-2 collapse into one entry.
  owner_toon_set({" 1-HERO-1-2 ", "", "  ", "anything-Goes", "1-hero-1-2"}, set);
  EXPECT_EQ(set, (std::set<std::string>{"1-hero-1-2", "anything-goes"}));
}

// ---------------------------------------------------------------------------
// Replay folders
// ---------------------------------------------------------------------------

struct LocatorGuard {
  // Restores the system locator when the test leaves, even through a failed ASSERT, so a fake
  // locator never reaches later tests.
  ~LocatorGuard() { set_replay_folder_locator(system_replay_folder_locator()); }
};

TEST(ReplayFolders, EffectiveAndDefault) {
  LocatorGuard guard;
  // An empty locator finds nothing: there is no effective folder, and the default reports an
  // error.
  set_replay_folder_locator({});
  Settings s;
  EXPECT_EQ(effective_replay_directory(s), std::nullopt);
  auto none = default_replay_directory();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Could not determine default replay directory");

  std::vector<std::string> resolved;
  // The first function gives the default folder; the second resolves a folder the user typed.
  set_replay_folder_locator({[] { return std::optional<fs::path>("/home/u/Documents/Heroes\xff/Accounts"); },
                             [&resolved](const std::string& t) {
                               resolved.push_back(t);
                               return fs::path(t) / "Accounts";
                             }});
  // A folder of blanks alone falls back to the default, and the resolver is not called for it.
  s.replay_directory = " \t ";
  EXPECT_EQ(effective_replay_directory(s), fs::path("/home/u/Documents/Heroes\xff/Accounts"));
  // The text is trimmed before reaching the resolver, so it records exactly "/wine/prefix".
  s.replay_directory = "  /wine/prefix  ";
  EXPECT_EQ(effective_replay_directory(s), fs::path("/wine/prefix/Accounts"));
  EXPECT_EQ(resolved, (std::vector<std::string>{"/wine/prefix"}));
  // The string form shows the invalid byte replaced, while effective_replay_directory keeps the
  // raw path.
  EXPECT_EQ(default_replay_directory(), "/home/u/Documents/Heroes\xef\xbf\xbd/Accounts");
}

// Without a test locator, the settings find folders the way the watcher does.
TEST(ReplayFolders, SystemDiscoveryIsInPlace) {
  using test_support::FakeHome;
  using test_support::Launcher;
  // A fake home with two launcher prefixes. With no folder set, the first prefix's accounts folder
  // is expected.
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto steam = home.add_prefix(Launcher::SteamNative);

  Settings s;
  EXPECT_EQ(effective_replay_directory(s), wine.accounts);
  EXPECT_EQ(default_replay_directory(), wine.accounts.string());
  // A picked folder in the second prefix, padded with blanks, resolves to that prefix's accounts
  // folder. The home folder is expected back as given.
  s.replay_directory = "  " + steam.picked.string() + "\t";
  EXPECT_EQ(effective_replay_directory(s), steam.accounts);
  s.replay_directory = home.home().string();
  EXPECT_EQ(effective_replay_directory(s), home.home());
}

// ---------------------------------------------------------------------------
// Loading and migration
// ---------------------------------------------------------------------------

TEST(SettingsLoad, FirstStartGivesDefaultsAndWritesNothing) {
  TempDir dir;
  // A host with null hooks is enough for loading. No file exists, so defaults come back and
  // nothing is written.
  auto service = SettingsService::load({dir.path(), nullptr, nullptr, nullptr});
  EXPECT_EQ(service->get(), Settings{});
  EXPECT_FALSE(fs::exists(dir.store()));
}

TEST(SettingsLoad, MigrationOfOlderSettings) {
  // Each case stores text, then checks the loaded scout flags and whether the file was rewritten.
  // A file left alone must match its text byte for byte.
  struct Case {
    const char* name;
    const char* stored;
    bool lobby_scout_enabled;
    bool upgraded;
    bool rewritten;
  } cases[] = {
      {"older version", R"({"replay_directory":"/r","desktop_notifications":false})", false, true, true},
      {"older key with null value", R"({"auto_open_lobby_scout":null})", false, true, true},
      {"current version", R"({"lobby_scout_enabled":true})", true, false, false},
      {"upgraded flag stored", R"({"run_in_background":true,"upgraded_from_v03_lobby_scout":false})", false, false,
       true},
      {"unrelated keys only", R"({"cutoff_policy":{"windowSize":10}})", false, false, false},
  };
  for (const auto& c : cases) {
    // A fresh TempDir each time gives each case its own file and an empty store cache.
    TempDir dir;
    dir.write_store(c.stored);
    auto service = SettingsService::load({dir.path(), nullptr, nullptr, nullptr});
    auto s = service->get();
    EXPECT_EQ(s.lobby_scout_enabled, c.lobby_scout_enabled) << c.name;
    EXPECT_EQ(s.upgraded_from_v03_lobby_scout, c.upgraded) << c.name;
    auto file = tj::parse(tarvex::test_support::read_text(dir.store()));
    ASSERT_TRUE(file) << c.name;
    if (c.rewritten) {
      ASSERT_TRUE(file->find("lobby_scout_enabled")) << c.name;
      EXPECT_EQ(*file->find("lobby_scout_enabled"), tj::Value(false)) << c.name;
      EXPECT_EQ(*file->find("upgraded_from_v03_lobby_scout"), tj::Value(true)) << c.name;
    } else {
      EXPECT_EQ(tarvex::test_support::read_text(dir.store()), c.stored) << c.name;
    }
  }
}

// Unlike from_json, loading keeps going past wrongly typed values. Each bad field takes its
// default, and good ones such as auto_open_lobby_scout false are kept.
TEST(SettingsLoad, StoredValuesOfTheWrongTypeFallBack) {
  TempDir dir;
  dir.write_store(R"({"lobby_scout_enabled":true,"replay_directory":5,"launch_on_startup":"yes",)"
                  R"("desktop_notifications":0,"auto_open_lobby_scout":false,)"
                  R"("selected_owner_toons":[" 2-Hero-1-5 ","2-hero-1-5","junk"]})");
  auto s = SettingsService::load({dir.path(), nullptr, nullptr, nullptr})->get();
  EXPECT_FALSE(s.replay_directory);
  EXPECT_FALSE(s.launch_on_startup);
  EXPECT_TRUE(s.desktop_notifications);
  EXPECT_FALSE(s.auto_open_lobby_scout);
  // On load the selection is normalised: trimmed, the lowercase variant dropped as invalid, and
  // "junk" dropped.
  EXPECT_EQ(s.selected_owner_toons, (std::vector<std::string>{"2-Hero-1-5"}));

  // A list holding a non-string, a null or a bare string gives no selection at all.
  for (const char* toons : {R"(["1-Hero-1-1",3])", "null", R"("1-Hero-1-1")"}) {
    TempDir d;
    d.write_store(std::string(R"({"lobby_scout_enabled":true,"selected_owner_toons":)") + toons + "}");
    EXPECT_FALSE(SettingsService::load({d.path(), nullptr, nullptr, nullptr})->get().selected_owner_toons) << toons;
  }
}

// A path ends at its first NUL for the system, so a stored folder holding
// one would be watched cut short while the page shows the whole text.
TEST(SettingsLoad, StoredReplayFolders) {
  // A blank folder is kept as stored, since trimming happens only when the folder is resolved.
  struct Case {
    const char* name;
    std::string stored;  // the JSON value of replay_directory
    std::optional<std::string> folder;
    std::string warning;  // empty: none
  } cases[] = {
      {"a folder", R"("/home/u/Replays")", "/home/u/Replays", ""},
      {"blank", R"("  ")", "  ", ""},
      {"null", "null", std::nullopt, ""},
      {"a NUL inside", R"("/home/u/Replays\u0000/../other")", std::nullopt,
       R"(Ignoring the replay folder "/home/u/Replays\0/../other" in settings.json: a path cannot hold a NUL character)"},
      {"only a NUL", R"("\u0000")", std::nullopt,
       R"(Ignoring the replay folder "\0" in settings.json: a path cannot hold a NUL character)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string text = R"({"lobby_scout_enabled":true,"desktop_notifications":false,"replay_directory":)" +
                             c.stored + R"(,"selected_owner_toons":["1-Hero-1-5"]})";
    dir.write_store(text);
    // Captures stderr to check the warning, whose prefix carries the level and the log target.
    testing::internal::CaptureStderr();
    auto s = SettingsService::load({dir.path(), nullptr, nullptr, nullptr})->get();
    std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.replay_directory, c.folder) << c.name;
    // The rest of the file is read as usual, and the file stays as it was.
    EXPECT_TRUE(s.lobby_scout_enabled) << c.name;
    EXPECT_FALSE(s.desktop_notifications) << c.name;
    EXPECT_EQ(s.selected_owner_toons, (std::vector<std::string>{"1-Hero-1-5"})) << c.name;
    EXPECT_EQ(tarvex::test_support::read_text(dir.store()), text) << c.name;
    if (c.warning.empty())
      EXPECT_EQ(console.find("Ignoring the replay folder"), std::string::npos) << c.name << ": " << console;
    else
      EXPECT_NE(console.find("WARN  tarvex_uploader_lib::settings] " + c.warning), std::string::npos)
          << c.name << ": " << console;
  }
}

TEST(SettingsLoad, UnreadableStoreGivesDefaultsWithAWarning) {
  TempDir dir;
  // Text that is not JSON gives defaults and a warning, and the file is left untouched rather than
  // overwritten.
  dir.write_store("{not json");
  testing::internal::CaptureStderr();
  auto s = SettingsService::load({dir.path(), nullptr, nullptr, nullptr})->get();
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, Settings{});
  EXPECT_NE(console.find("WARN  tarvex_uploader_lib::settings] Could not open settings.json, using default settings: "),
            std::string::npos)
      << console;
  EXPECT_EQ(tarvex::test_support::read_text(dir.store()), "{not json");
}

// ---------------------------------------------------------------------------
// Updating
// ---------------------------------------------------------------------------

struct FakeLogin : platform::LaunchAtLogin {
  // An error here makes the query fail. change_error makes enable and disable fail without
  // changing state. calls records the order of calls.
  std::expected<bool, std::string> state = false;
  std::optional<std::string> change_error;
  std::vector<std::string> calls;
  std::expected<bool, std::string> is_enabled() const override {
    // is_enabled is const but must still record the call.
    const_cast<FakeLogin*>(this)->calls.push_back("query");
    return state;
  }
  std::expected<void, std::string> enable() override {
    calls.push_back("enable");
    if (change_error) return std::unexpected(*change_error);
    state = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    calls.push_back("disable");
    if (change_error) return std::unexpected(*change_error);
    state = false;
    return {};
  }
};

// Shared through shared_ptr so the host's callbacks keep it alive for as long as the service holds
// them.
struct Recorder {
  std::vector<std::string> events;
  int lobby_restarts = 0;
};

SettingsHost host_for(const TempDir& dir, std::shared_ptr<FakeLogin> login, std::shared_ptr<Recorder> rec) {
  // Fields in order: app data folder, launch-at-login, lobby restart hook, event sink. Each event
  // is recorded as its name, a space and its JSON.
  return SettingsHost{dir.path(), login, [rec] { ++rec->lobby_restarts; },
                      [rec](std::string_view name, const tj::Value& payload) {
                        rec->events.push_back(std::string(name) + " " + tj::write(payload));
                      }};
}

// The stored file holds a foreign key and lobby_scout_enabled. After update both keep their
// places, and the other keys follow in writer order.
TEST(SettingsUpdate, WritesEveryKeyKeepsOthersPublishesAndEmits) {
  TempDir dir;
  dir.write_store(R"({"cutoff_policy":{"windowSize":10},"lobby_scout_enabled":false})");
  auto login = std::make_shared<FakeLogin>();
  auto rec = std::make_shared<Recorder>();
  auto service = SettingsService::load(host_for(dir, login, rec));
  auto listener = service->subscribe();

  Settings s;
  s.replay_directory = "/r";
  // The padded handle is trimmed and the lowercase one dropped as invalid, so only "1-Hero-1-2" is
  // saved and published.
  s.selected_owner_toons = std::vector<std::string>{" 1-Hero-1-2", "1-hero-1-2"};
  ASSERT_TRUE(service->update(s));

  EXPECT_EQ(tarvex::test_support::read_text(dir.store()),
            R"({"cutoff_policy":{"windowSize":10},"lobby_scout_enabled":false,"replay_directory":"/r",)"
            R"("launch_on_startup":false,"desktop_notifications":true,"run_in_background":true,)"
            R"("auto_open_lobby_scout":true,"lobby_scout_notice_dismissed":false,)"
            R"("upgraded_from_v03_lobby_scout":false,"selected_owner_toons":["1-Hero-1-2"]})");
  EXPECT_TRUE(listener.has_changed());
  auto published = listener.borrow_and_update();
  EXPECT_EQ(published.selected_owner_toons, (std::vector<std::string>{"1-Hero-1-2"}));
  EXPECT_EQ(service->get(), published);
  EXPECT_EQ(rec->lobby_restarts, 1);
  ASSERT_EQ(rec->events.size(), 1u);
  EXPECT_EQ(rec->events[0], "config-changed " + tj::write(to_json(published)));
  // Launch at login already matched: asked, not changed.
  EXPECT_EQ(login->calls, (std::vector<std::string>{"query"}));

  // The same values again still wake listeners; a cleared selection is stored as null.
  published.selected_owner_toons.reset();
  ASSERT_TRUE(service->update(published));
  EXPECT_TRUE(listener.has_changed());
  auto file = tj::parse(tarvex::test_support::read_text(dir.store()));
  // A cleared selection is written as null here, while to_json alone leaves the key out.
  EXPECT_TRUE(file->find("selected_owner_toons")->is_null());

  // A reload sees what was saved.
  platform::Store::forget_all();
  EXPECT_EQ(SettingsService::load({dir.path(), nullptr, nullptr, nullptr})->get(), published);
}

// Launch at login is always queried. enable or disable is called only when the answer differs from
// the wanted value, and a failed query leads to calling the setter anyway. A failing change is
// only logged as a warning, and the update still succeeds and emits its event.
TEST(SettingsUpdate, LaunchAtLoginIsBroughtInLine) {
  struct Case {
    const char* name;
    std::expected<bool, std::string> state;
    bool wanted;
    std::optional<std::string> change_error;
    std::vector<std::string> calls;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"already on", true, true, std::nullopt, {"query"}, nullptr},
      {"switch on", false, true, std::nullopt, {"query", "enable"}, "INFO  tarvex_uploader_lib::settings] Launch on startup enabled"},
      {"switch off", true, false, std::nullopt, {"query", "disable"}, "INFO  tarvex_uploader_lib::settings] Launch on startup disabled"},
      {"query fails", std::unexpected(std::string("no config")), false, std::nullopt, {"query", "disable"},
       "Launch on startup disabled"},
      {"change fails", false, true, std::string("read-only"), {"query", "enable"},
       "WARN  tarvex_uploader_lib::settings] Failed to update launch-on-startup: read-only"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto login = std::make_shared<FakeLogin>();
    login->state = c.state;
    login->change_error = c.change_error;
    auto rec = std::make_shared<Recorder>();
    auto service = SettingsService::load(host_for(dir, login, rec));
    Settings s;
    s.launch_on_startup = c.wanted;
    testing::internal::CaptureStderr();
    auto r = service->update(s);
    std::string console = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << c.name;  // launch-at-login trouble never fails the update
    EXPECT_EQ(login->calls, c.calls) << c.name;
    if (c.log) EXPECT_NE(console.find(c.log), std::string::npos) << c.name << ": " << console;
    else EXPECT_EQ(console.find("Launch on startup"), std::string::npos) << c.name << ": " << console;
    EXPECT_EQ(rec->events.size(), 1u) << c.name;
  }
}

TEST(SettingsUpdate, FailedSaveReturnsTheErrorAndPublishesNothing) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data);
  auto login = std::make_shared<FakeLogin>();
  auto rec = std::make_shared<Recorder>();
  auto host = host_for(dir, login, rec);
  // The store lives in a subfolder that can be swapped out after load.
  host.app_data_dir = data;
  auto service = SettingsService::load(host);
  auto listener = service->subscribe();
  // The folder turns into a file: the store, already open, cannot be saved.
  fs::remove_all(data);
  std::ofstream(data) << "x";
  Settings s;
  s.lobby_scout_enabled = true;
  auto r = service->update(s);
  // The error must carry a message, and nothing else may happen: nothing is published, get() is
  // unchanged, no login call, no event and no restart. So saving comes before every other effect.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(listener.has_changed());
  EXPECT_EQ(service->get(), Settings{});
  EXPECT_TRUE(login->calls.empty());
  EXPECT_TRUE(rec->events.empty());
  EXPECT_EQ(rec->lobby_restarts, 0);
}

}  // namespace
