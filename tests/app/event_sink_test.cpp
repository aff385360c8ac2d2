/*
 * Tests the event sink that turns the application's signals into shell events, using a recording
 * fake shell and two counting hooks. The fixture's status hook builds a new object on each call
 * and numbers it by how many times it has run. The recorded payloads therefore show that each
 * internal signal builds its own status instead of reusing one. The tests check that internal
 * signals become a status event, that other names pass through unchanged, that the shell can
 * refuse invalid names, and that each upgrade signal starts an update check even with no status
 * hook.
 */
#include "event_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "fake_shell.h"

using namespace tarvex;
using tarvex::json::Value;
using Events = std::vector<std::pair<std::string, std::string>>;

namespace {

struct SinkFixture : ::testing::Test {
  test_support::FakeShell shell;
  std::atomic<int> status_builds{0};
  std::atomic<int> update_checks{0};
  // The counters are declared before the sink, so they are built before the hooks that capture
  // `this` can run. The designated initialisers must follow the field order of the hooks struct.
  EventSink sink = make_event_sink(shell, EventSinkHooks{
                                              .current_watcher_status =
                                                  [this] {
                                                    ++status_builds;
                                                    json::Object o;
                                                    o.emplace_back("status", Value("watching"));
                                                    // The count after the increment becomes `n`, so the
                                                    // first status built carries 1.
                                                    o.emplace_back("n", Value(status_builds.load()));
                                                    return Value(std::move(o));
                                                  },
                                              .start_update_check = [this] { ++update_checks; },
                                          });
};

}  // namespace

TEST_F(SinkFixture, InternalSignalsBecomeAFreshWatcherStatus) {
  // The payload of an internal signal is ignored. Each of the three internal names gives one
  // status event, so these four calls record n from 1 to 4.
  sink("daily-quota-changed", Value("ignored payload"));
  sink("auth-forbidden", nullptr);
  sink("upgrade-required", nullptr);
  sink("upgrade-required", nullptr);
  Events expected = {
      {"watcher-status-changed", R"({"status":"watching","n":1})"},
      {"watcher-status-changed", R"({"status":"watching","n":2})"},
      {"watcher-status-changed", R"({"status":"watching","n":3})"},
      {"watcher-status-changed", R"({"status":"watching","n":4})"},
  };
  EXPECT_EQ(shell.recorded(), expected);
  // Each upgrade signal starts its own check; the updater serialises them.
  EXPECT_EQ(update_checks, 2);
}

TEST_F(SinkFixture, OtherNamesPassUnchangedAndBadNamesAreDropped) {
  json::Object p;
  p.emplace_back("id", Value(7));
  p.emplace_back("stage", Value("hashing"));
  sink("upload-progress", Value(p));
  sink("Auth-Forbidden", nullptr);  // names are compared exactly
  sink("has blank", Value(1));      // refused by the shell, silently
  sink("history-changed", nullptr);
  // The blank name is missing because the fake shell's emit rejects it and the sink raises
  // nothing. The mixed-case name is recorded with its null payload written as JSON null.
  Events expected = {
      {"upload-progress", R"({"id":7,"stage":"hashing"})"},
      {"Auth-Forbidden", "null"},
      {"history-changed", "null"},
  };
  EXPECT_EQ(shell.recorded(), expected);
  // No upgrade name reached this sink, so no check was started.
  EXPECT_EQ(update_checks, 0);
}

// With an empty status hook a status signal has nothing to send, so nothing is recorded, but the
// update check still runs once.
TEST(EventSinkWithoutWatcher, DropsStatusSignalsButStillStartsTheCheck) {
  test_support::FakeShell shell;
  int checks = 0;
  EventSink sink = make_event_sink(shell, EventSinkHooks{.current_watcher_status = {},
                                                         .start_update_check = [&] { ++checks; }});
  sink("upgrade-required", nullptr);
  EXPECT_TRUE(shell.recorded().empty());
  EXPECT_EQ(checks, 1);
}

namespace {

std::vector<std::string> folders(int n) {
  std::vector<std::string> out;
  // Builds n distinct folder names of one pattern, numbered from 1001 upward.
  for (int i = 1; i <= n; ++i) out.push_back("1-hero-1-" + std::to_string(1000 + i));
  return out;
}

}  // namespace

TEST(OwnerToonProvider, ChoosesFromFoldersAndSelection) {
  using Sel = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    bool has_folder;
    std::vector<std::string> on_disk;
    Sel selected;
    std::vector<std::string> expected;
  };
  // No replay folder gives nothing. With no selection, up to ten folders are all returned, and
  // eleven give nothing. An explicit empty selection gives nothing. A selected name matches a
  // folder ignoring ASCII case but not with an untrimmed blank, and the folder's own spelling is
  // returned. Results follow the listing order, not the selection order.
  const std::vector<Case> cases = {
      {"no replay folder", false, folders(2), std::nullopt, {}},
      {"ten folders, no selection", true, folders(10), std::nullopt, folders(10)},
      {"eleven folders, no selection", true, folders(11), std::nullopt, {}},
      {"empty selection", true, folders(3), Sel(std::vector<std::string>{}), {}},
      {"selection matched ignoring ASCII case", true, {"1-hero-1-12345", "2-hero-1-9"},
       Sel(std::vector<std::string>{"1-Hero-1-12345"}), {"1-hero-1-12345"}},
      {"selection without a folder on disk", true, {"1-hero-1-1"}, Sel(std::vector<std::string>{"1-hero-1-2"}), {}},
      {"leading blank is not trimmed", true, {"1-hero-1-1"}, Sel(std::vector<std::string>{" 1-hero-1-1"}), {}},
      {"listing order kept", true, {"2-hero-1-2", "1-hero-1-1"},
       Sel(std::vector<std::string>{"1-hero-1-1", "2-hero-1-2"}), {"2-hero-1-2", "1-hero-1-1"}},
  };
  for (const auto& c : cases) {
    std::filesystem::path asked;
    OwnerToonSources sources{
        .effective_replay_directory = [&]() -> std::optional<std::filesystem::path> {
          if (!c.has_folder) return std::nullopt;
          return std::filesystem::path("/replays/Accounts");
        },
        .selected_owner_toons = [&] { return c.selected; },
        .toon_handles_under =
            [&](const std::filesystem::path& p) {
              // Records which folder the provider asked to list, so the test can check that it
              // used the effective replay directory.
              asked = p;
              return c.on_disk;
            },
    };
    EXPECT_EQ(make_owner_toon_provider(sources)(), c.expected) << c.what;
    // The path is checked only when a folder is given, since without one nothing was asked.
    if (c.has_folder) {
      EXPECT_EQ(asked, "/replays/Accounts") << c.what;
    }
  }
}
