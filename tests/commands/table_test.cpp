// The command table as the page sees it: which names it answers, which run
// inline and which as tasks, and that a bad argument is refused before the
// body does anything.

#include <algorithm>
#include <map>

#include "command_harness.h"
#include "common/prefix_fixture.h"
#include "commands/arguments.h"

namespace tarvex::test_support {
namespace {

using commands::Runs;

// The page's 26 commands and how each runs.
const std::map<std::string, Runs> kCommands = {
    {"get_config", Runs::Inline},          {"set_config", Runs::Inline},
    {"get_default_replay_directory", Runs::Inline}, {"validate_directory", Runs::Task},
    {"open_logs_folder", Runs::Inline},    {"open_replay_folder", Runs::Inline},
    {"get_watcher_status", Runs::Inline},  {"get_upload_history", Runs::Inline},
    {"get_upload_stats", Runs::Inline},    {"clear_upload_history", Runs::Inline},
    {"retry_failed_uploads", Runs::Task},  {"manual_upload", Runs::Task},
    {"upload_paths", Runs::Task},          {"scan_directory", Runs::Task},
    {"cancel_scan", Runs::Inline},         {"check_for_updates", Runs::Task},
    {"get_update_status", Runs::Task},     {"install_update_now", Runs::Task},
    {"postpone_update", Runs::Inline},     {"get_active_lobby", Runs::Inline},
    {"scout_recent_replay", Runs::Task},   {"retry_active_lobby", Runs::Task},
    {"get_account_status", Runs::Task},    {"start_account_pairing", Runs::Task},
    {"unpair_account", Runs::Task},        {"list_local_toon_folders", Runs::Task},
};

// Arguments each registered command accepts.
std::string good_args(const std::string& command, const std::filesystem::path& folder) {
  // All three booleans are needed; the bad-argument cases show that leaving out run_in_background
  // is refused.
  if (command == "set_config")
    return R"({"config":{"launch_on_startup":false,"desktop_notifications":true,"run_in_background":true}})";
  if (command == "validate_directory") {
    json::Value args = json::Value::object();
    args.set("path", folder.string());
    return json::write(args);
  }
  // Well formed but naming a file that does not exist: the argument passes and the command is
  // answered, which is all the table tests check.
  if (command == "manual_upload") {
    json::Value args = json::Value::object();
    args.set("filePath", (folder / "missing.StormReplay").string());
    return json::write(args);
  }
  if (command == "upload_paths") return R"({"paths":[]})";
  // Every other command accepts an empty object.
  return "{}";
}

TEST(CommandTable, InlineCommandsAnswerBeforeReturningTasksAfter) {
  CommandHarness h;
  // Guards against the loop below passing with nothing checked.
  ASSERT_FALSE(commands::registered_commands().empty());
  for (const auto& info : commands::registered_commands()) {
    const std::string name(info.name);
    SCOPED_TRACE(name);
    auto expected = kCommands.find(name);
    // Each registered name must be one of the page's 26, and with the same way of running.
    ASSERT_NE(expected, kCommands.end()) << "not a command of the page";
    ASSERT_EQ(info.runs, expected->second);

    // With the task pool held, a task cannot have answered yet when the
    // handler returns; an inline command has.
    auto gate = h.hold_tasks();
    auto pending = h.start(name, good_args(name, h.dir.path()));
    gate->set_value();
    Answer a = h.finish(std::move(pending));
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answered_on_return, expected->second == Runs::Inline);
    // Exactly one reply, whichever way the command runs.
    EXPECT_EQ(a.replies, 1);
    EXPECT_TRUE(a.outcome.has_value());
  }
}

TEST(CommandTable, EveryPageCommandIsAnsweredAndNothingElse) {
  CommandHarness h;
  // A trailing space or newline, other letter case, camelCase or an empty name are all unhandled,
  // so names must match exactly.
  for (std::string name : {"get_config ", "Get_config", "GET_CONFIG", "", "getConfig", "scan_directory\n"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.invoke(name).handled);
  }
  auto reg = commands::registered_commands();
  // The reverse check: each of the 26 page commands is registered and handled with its good
  // arguments.
  for (const auto& [name, runs] : kCommands) {
    bool registered = std::any_of(reg.begin(), reg.end(), [&](const auto& i) { return i.name == name; });
    EXPECT_TRUE(registered) << name;
    EXPECT_TRUE(h.invoke(name, good_args(name, h.dir.path())).handled) << name;
  }
}

TEST(CommandTable, BadArgumentsAreRefusedBeforeAnySideEffect) {
  CommandHarness h;
  // Running set_config once first writes the settings file, so the snapshot below has something to
  // compare against.
  ASSERT_TRUE(h.invoke("set_config", good_args("set_config", {})).ok());
  const std::string settings_before = h.settings_file();
  const auto events_before = h.events().size();
  struct Case {
    std::string command;
    std::string args;
    std::string key;
    std::string detail;
  };
  // Each error must name the key and the command in backticks and hold the decoder's detail, as in
  // "invalid value: integer `-1`, expected u32".
  const Case cases[] = {
      {"set_config", "{}", "config", "missing required key"},
      {"set_config", R"({"config":null})", "config", "invalid type: null, expected struct Settings"},
      {"set_config", R"({"config":"x"})", "config", "expected struct Settings"},
      {"set_config", R"({"config":{"launch_on_startup":true,"desktop_notifications":true}})", "config",
       "missing field `run_in_background`"},
      {"set_config", R"({"config":{"launch_on_startup":"yes","desktop_notifications":true,"run_in_background":true}})",
       "config", "invalid type: string \"yes\", expected a boolean"},
      {"get_upload_history", R"({"query":5})", "query", "expected struct HistoryQuery"},
      {"get_upload_history", R"({"query":{"limit":-1}})", "query", "invalid value: integer `-1`, expected u32"},
      {"get_upload_history", R"({"query":{"offset":"20"}})", "query", "expected u32"},
      {"get_upload_history", R"({"query":{"limit":1,"limit":2}})", "query", "duplicate field `limit`"},
      {"get_upload_history", R"({"query":{"tab":"processing"}})", "query", "unknown variant `processing`"},
      {"validate_directory", "{}", "path", "missing required key"},
      {"validate_directory", R"({"path":null})", "path", "invalid type: null, expected a string"},
      {"validate_directory", R"({"path":7})", "path", "invalid type: integer `7`, expected a string"},
      {"manual_upload", "{}", "filePath", "missing required key"},
      {"manual_upload", R"({"filePath":null})", "filePath", "invalid type: null, expected a string"},
      {"manual_upload", R"({"filePath":["/a.StormReplay"]})", "filePath", "expected a string"},
      {"upload_paths", "{}", "paths", "missing required key"},
      {"upload_paths", R"({"paths":null})", "paths", "invalid type: null"},
      {"upload_paths", R"({"paths":"/a.StormReplay"})", "paths", "expected a sequence"},
      {"upload_paths", R"({"paths":["/a.StormReplay",1]})", "paths", "expected a string"},
      {"scan_directory", R"({"directoryPath":5})", "directoryPath", "expected a string"},
      {"list_local_toon_folders", R"({"directoryPath":[]})", "directoryPath", "expected a string"},
      {"scout_recent_replay", R"({"filePath":3})", "filePath", "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Answer a = h.invoke(c.command, c.args);
    ASSERT_TRUE(a.handled);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find("`" + c.key + "`"), std::string::npos) << a.error();
    EXPECT_NE(a.error().find("`" + c.command + "`"), std::string::npos) << a.error();
    EXPECT_NE(a.error().find(c.detail), std::string::npos) << a.error();
  }
  // After all the refusals nothing changed: settings, events, opened folders, scans, cancel state
  // and service calls.
  EXPECT_EQ(h.settings_file(), settings_before);
  EXPECT_EQ(h.events().size(), events_before);
  EXPECT_TRUE(h.opened().empty());
  EXPECT_EQ(h.app_state->active_scans.load(), 0u);
  EXPECT_FALSE(h.app_state->scan_cancel.get().has_value()) << "no scan or batch was begun";
  EXPECT_EQ(h.service.count(kPatch) + h.service.count(kUpload) + h.service.count(kScout), 0u);
}

// The system takes a path only up to its first NUL: "<folder>\0zzz" would be
// the folder itself. Every command that takes a path refuses such a text as
// a bad argument, with a real folder and replay behind the cut so that any
// side effect would show.
TEST(CommandTable, PathsWithANulAreRefusedBeforeAnySideEffect) {
  CommandHarness h;
  // The service would answer a scout, so a wrongly accepted scout would show up as a call counted
  // below.
  h.service.always(kScout, testing::Reply{200, R"({"recommendedMode":"Quick Match","players":[]})"});
  const std::filesystem::path accounts = h.dir.path() / "Accounts";
  const std::filesystem::path replay = FakeHome::copy_replay(
      kReplayDir / "HanamuraSL1_89566.StormReplay",
      accounts / "61244017" / "1-Hero-1-1822970" / "Replays" / "Multiplayer" / "HanamuraSL1_89566.StormReplay");
  // A length of 1 is needed: std::string("\0") would read up to the NUL and give an empty string.
  const std::string nul("\0", 1);
  const std::string settings_before = h.settings_file();

  json::Value config = json::Value::object();
  // With the NUL, "<accounts>\0zzz" would be cut by the system to the real Accounts folder.
  config.set("replay_directory", accounts.string() + nul + "zzz");
  config.set("launch_on_startup", false);
  config.set("desktop_notifications", true);
  config.set("run_in_background", true);
  json::Value set_config_args = json::Value::object();
  set_config_args.set("config", config);

  struct Case {
    std::string command;
    std::string args;
    std::string key;
  };
  const Case cases[] = {
      {"set_config", json::write(set_config_args), "config"},
      {"validate_directory", json_args("path", accounts.string() + nul + "/x"), "path"},
      {"manual_upload", json_args("filePath", accounts.string() + nul + "zzz"), "filePath"},
      {"upload_paths", json_args("paths", std::vector<std::string>{replay.string(), accounts.string() + nul + "zzz"}),
       "paths"},
      {"scan_directory", json_args("directoryPath", accounts.string() + nul + "zzz"), "directoryPath"},
      {"list_local_toon_folders", json_args("directoryPath", accounts.string() + nul + "zzz"), "directoryPath"},
      {"scout_recent_replay", json_args("filePath", replay.string() + nul + "zzz"), "filePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answer a = h.invoke(c.command, c.args);
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok()) << a.value();
    // An accepted answer has no error text to check, so the remaining checks are skipped for it.
    if (a.ok()) continue;
    EXPECT_TRUE(a.error().starts_with("invalid args `" + c.key + "` for command `" + c.command + "`: invalid value: "))
        << a.error();
    EXPECT_NE(a.error().find("\\u0000"), std::string::npos) << a.error();
    EXPECT_NE(a.error().find("expected a path without NUL characters"), std::string::npos) << a.error();
  }
  // Waits for any scan that was started, so a wrongly accepted scan would leave rows or events
  // before the checks below.
  h.wait_for_scans();
  EXPECT_EQ(h.settings_file(), settings_before);
  // The streamed text is only built when the check fails, when the list is not empty, so front()
  // always has an element.
  EXPECT_TRUE(h.events().empty()) << h.event_names().front();
  EXPECT_TRUE(h.refreshed_folders.empty()) << "no scan or upload reached the account filter";
  EXPECT_FALSE(h.app_state->scan_cancel.get().has_value()) << "no scan or batch was begun";
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(h.service.count(kPatch) + h.service.count(kCheck) + h.service.count(kUpload) + h.service.count(kScout), 0u);
}

// The readers of commands whose bodies come with other pieces.
TEST(CommandArguments, OptionalAndRequiredReaders) {
  using namespace commands;
  auto args = [](std::string_view text) { return json::parse(text).value(); };
  // hours: absent or null is 24; negative, fractional or text is refused.
  EXPECT_EQ(read_hours_arg("postpone_update", args("{}"))->hours, 24u);
  EXPECT_EQ(read_hours_arg("postpone_update", args(R"({"hours":null})"))->hours, 24u);
  EXPECT_EQ(read_hours_arg("postpone_update", args(R"({"hours":0})"))->hours, 0u);
  // 4294967295 is the largest u32 and is accepted; 4294967296 overflows it and is refused below,
  // like -1, text and 1.5.
  EXPECT_EQ(read_hours_arg("postpone_update", args(R"({"hours":4294967295})"))->hours, 4294967295u);
  for (std::string_view bad : {R"({"hours":-1})", R"({"hours":"3"})", R"({"hours":1.5})", R"({"hours":4294967296})"}) {
    SCOPED_TRACE(bad);
    auto r = read_hours_arg("postpone_update", args(bad));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("`hours` for command `postpone_update`"), std::string::npos) << r.error();
  }
  // A required path refuses null; an optional one takes null as absent.
  EXPECT_FALSE(read_file_path_arg("manual_upload", args(R"({"filePath":null})")));
  EXPECT_FALSE(read_file_path_arg("manual_upload", args("{}")));
  EXPECT_EQ(read_file_path_arg("manual_upload", args(R"({"filePath":"/a"})"))->file_path, "/a");
  EXPECT_EQ(read_optional_file_path_arg("scout_recent_replay", args(R"({"filePath":null})"))->file_path, std::nullopt);
  EXPECT_FALSE(read_optional_file_path_arg("scout_recent_replay", args(R"({"filePath":3})")));
  EXPECT_EQ(read_directory_path_arg("scan_directory", args("{}"))->directory_path, std::nullopt);
  EXPECT_EQ(read_directory_path_arg("scan_directory", args(R"({"directoryPath":null})"))->directory_path,
            std::nullopt);
  // A whitespace-only path is kept as given here, not trimmed; what a blank path means is left to
  // the command.
  EXPECT_EQ(read_directory_path_arg("scan_directory", args(R"({"directoryPath":" "})"))->directory_path, " ");
  // paths: an array of texts, nothing else.
  EXPECT_EQ(read_paths_arg("upload_paths", args(R"({"paths":["a","b"]})"))->paths.size(), 2u);
  for (std::string_view bad : {"{}", R"({"paths":null})", R"({"paths":"a"})", R"({"paths":["a",1]})"})
    EXPECT_FALSE(read_paths_arg("upload_paths", args(bad))) << bad;
  // query: absent or null is the plain request of one row, {} the defaults.
  EXPECT_EQ(read_query_arg("get_upload_history", args("{}"))->query.limit, 0u);
  EXPECT_EQ(read_query_arg("get_upload_history", args(R"({"query":null})"))->query.limit, 0u);
  EXPECT_EQ(read_query_arg("get_upload_history", args(R"({"query":{}})"))->query.limit, 20u);
}

}  // namespace
}  // namespace tarvex::test_support
