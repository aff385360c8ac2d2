// The folder watcher of the real program: replays the game writes into the
// watched accounts folder after start, without any scan.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "e2e/two_accounts.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

long long ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// When the service received the first upload of a file name.
std::optional<std::chrono::steady_clock::time_point> upload_time(const LoopbackService& service,
                                                                 const std::string& name) {
  for (const auto& r : service.fake().requests(kUpload))
    if (auto it = r.parts.find("file"); it != r.parts.end() && it->second.filename == name) return r.at;
  return std::nullopt;
}

TEST(Watcher, UploadsNewReplaysOfSelectedAccountFoldersOnceAndSkipsTheOthers) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string hanamura = "HanamuraSL1_89566.StormReplay";
  const std::string silver = "SilverCity1_85267.StormReplay";
  const std::string volskaya = "VolskayaFoundry1_77548.StormReplay";
  auto selected = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(hanamura));
  auto unselected = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(silver));
  // An account folder the user selected before the game first made it.
  const std::string later_toon = FakeHome::owner_toon(volskaya);
  write_settings(home.home(), fmt::format(R"({{"selected_owner_toons":["{}","{}"]}})", selected.toon, later_toon));

  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "watcher.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder " + quoted(wine.accounts)); }))
      << p.diagnostics();

  // The game writes one replay in each existing account folder, and makes
  // a new account folder with its first replay already inside (moved in whole).
  auto new_in_selected = FakeHome::add_replay(selected, hanamura);
  const auto copied = std::chrono::steady_clock::now();
  auto new_in_unselected = FakeHome::add_replay(unselected, silver);
  test_support::Account staged{later_toon, home.scratch() / later_toon, home.scratch() / later_toon / "Replays/Multiplayer"};
  fs::create_directories(staged.replays);
  FakeHome::add_replay(staged, volskaya);
  const fs::path moved = wine.accounts / "61244017" / later_toon;
  fs::rename(staged.dir, moved);
  const auto moved_at = std::chrono::steady_clock::now();
  const fs::path new_in_moved = moved / "Replays/Multiplayer" / volskaya;

  ASSERT_TRUE(wait_until(60s, [&] { return service.stored().size() >= 2 && p.events("replay-processed").size() >= 2; }))
      << "uploads: " << service.fake().count(kUpload) << p.diagnostics();
  std::printf("copied in: %s reached the service after %lld ms; moved in: %s after %lld ms\n", hanamura.c_str(),
              ms_between(copied, upload_time(service, hanamura).value_or(copied)), volskaya.c_str(),
              ms_between(moved_at, upload_time(service, volskaya).value_or(moved_at)));
  EXPECT_TRUE(wait_until(10s, [&] {
    return p.log_has("Skipping live replay " + quoted(new_in_unselected) +
                     " (account folder unchecked or paused pending folder selection)");
  })) << p.diagnostics();
  EXPECT_TRUE(p.log_has("Detected new replay: " + quoted(new_in_selected))) << p.diagnostics();
  EXPECT_TRUE(p.log_has("Detected new replay: " + quoted(new_in_moved))) << p.diagnostics();
  EXPECT_FALSE(p.log_has("Detected new replay: " + quoted(new_in_unselected)));

  // A little longer: the debounced events of the same writes bring no second upload.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(uploads_by_hash(service), (std::map<std::string, int>{{file_sha256(new_in_selected), 1},
                                                                   {file_sha256(new_in_moved), 1}}));
  for (const auto& r : service.fake().requests(kUpload)) {
    const auto& name = r.parts.at("file").filename;
    EXPECT_EQ(r.parts.at("ownerToon").content, name == hanamura ? selected.toon : later_toon);
  }
  EXPECT_TRUE(p.close());
  const fs::path ledger = ledger_in(home.home(), service.origin());
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, status FROM replays ORDER BY file_name"),
              ElementsAre(hanamura + "|queued", volskaya + "|queued"));
}

// Writes `bytes` to `target` in `chunks` pieces, as the game writes a replay
// at a match's end; `before` runs ahead of every piece but the first (told
// whether it is the last) and stops the writing when it answers false.
bool write_in_chunks(const fs::path& target, const std::string& bytes, int chunks,
                     const std::function<bool(bool last)>& before) {
  std::ofstream out(target, std::ios::binary);
  const std::size_t step = (bytes.size() + chunks - 1) / chunks;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    if (at > 0 && !before(at + step >= bytes.size())) return false;
    out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(step, bytes.size() - at)));
    out.flush();
  }
  return true;
}

// The game writes a replay as the match ends, not in one go: the watcher
// must wait until the file stops growing, and send it whole, once.
TEST(Watcher, AReplayWrittenInChunksIsUploadedOnceWhole) {
  constexpr int kChunks = 8;
  constexpr auto kPause = 500ms;
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string name = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(name));
  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "chunks.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder " + quoted(wine.accounts)); }))
      << p.diagnostics();

  const std::string bytes = test_support::read_text(test_support::kReplayDir / name);
  const fs::path target = account.replays / name;
  write_in_chunks(target, bytes, kChunks, [&](bool) {
    std::this_thread::sleep_for(kPause);
    return true;
  });
  const auto written = std::chrono::steady_clock::now();

  ASSERT_TRUE(wait_until(60s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << service.fake().count(kUpload) << p.diagnostics();
  std::printf("written in %d chunks %lld ms apart: reached the service %lld ms after the last chunk\n", kChunks,
              static_cast<long long>(kPause.count()), ms_between(written, upload_time(service, name).value_or(written)));
  // Past the watcher's release of the path: later events of the same writes
  // find the file settled.
  std::this_thread::sleep_for(5s);
  const std::string whole = crypto::sha256_hex(bytes);
  EXPECT_EQ(uploads_by_hash(service), (std::map<std::string, int>{{whole, 1}}));
  EXPECT_EQ(service.stored().count(whole), 1u);
  EXPECT_TRUE(p.close());
  EXPECT_THAT(ledger_rows(ledger_of(home, service), "SELECT status, file_hash FROM replays"),
              ElementsAre("queued|" + whole));
}

// The start-up scan walks the folder while the game is still writing a
// replay that the watcher has not yet taken up (it waits for the writes to
// settle first): the scan leaves the file to the watcher, so no half-written
// file is judged, and the replay goes up once, whole.
TEST(Watcher, AReplayBeingWrittenDuringTheStartUpScanIsLeftToTheWatcher) {
  constexpr int kChunks = 12;
  constexpr auto kPause = 400ms;
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string name = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(name));
  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "scan-while-written.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder " + quoted(wine.accounts)); }))
      << p.diagnostics();
  auto scanned = [&] { return !p.events("scan-complete").empty(); };
  ASSERT_FALSE(scanned()) << "the start-up scan came before the game began writing";

  const std::string bytes = test_support::read_text(test_support::kReplayDir / name);
  const fs::path target = account.replays / name;
  // The last chunk waits until the scan has been and gone.
  ASSERT_TRUE(write_in_chunks(target, bytes, kChunks, [&](bool last) {
    if (last) return wait_until(30s, scanned);
    std::this_thread::sleep_for(kPause);
    return true;
  })) << "no scan-complete while the replay was written" << p.diagnostics();

  ASSERT_TRUE(wait_until(60s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << service.fake().count(kUpload) << p.diagnostics();
  std::this_thread::sleep_for(5s);
  const std::string whole = crypto::sha256_hex(bytes);
  EXPECT_EQ(uploads_by_hash(service), (std::map<std::string, int>{{whole, 1}}));
  EXPECT_TRUE(p.close());
  EXPECT_THAT(ledger_rows(ledger_of(home, service), "SELECT status, file_hash FROM replays"),
              ElementsAre("queued|" + whole));
}

TEST(Watcher, AMissingReplayFolderIsReported) {
  FakeHome home;
  const fs::path missing = home.home() / "Replays not yet made";
  write_settings(home.home(),
                 fmt::format(R"({{"replay_directory":{}}})", json::write(json::Value(missing.string()))));
  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "missing.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return !p.events("watcher-status-changed").empty(); })) << p.diagnostics();
  EXPECT_THAT(json::write(p.events("watcher-status-changed").back()),
              HasSubstr("Replay folder not found: " + missing.string()));
  EXPECT_TRUE(p.close());
}

// The last watcher status sent to the page, as JSON text.
std::string last_status(const Program& p) {
  auto all = p.events("watcher-status-changed");
  return all.empty() ? std::string() : json::write(all.back());
}

// A new user installs the program before the game's first run: nothing is
// configured and the prefix has no accounts folder yet, so the watcher
// starts on the fallback below the home folder. The game then makes its
// folder in the prefix, and the program must follow it on its own.
TEST(Watcher, AReplayFolderTheGameMakesLaterInAPrefixIsWatchedAndItsReplaysUploaded) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine, {.entry = {}, .windows_user = {}, .accounts = false});
  const fs::path lobby_dir = wine.user_dir / "AppData/Local/Temp/Heroes of the Storm";
  fs::create_directories(lobby_dir);
  write_settings(home.home(), R"({"lobby_scout_enabled":true})");
  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "later.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return last_status(p).find("Replay folder not found: ") != std::string::npos; }))
      << p.diagnostics();

  std::this_thread::sleep_for(5s);
  const std::string name = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(name));
  const fs::path replay = FakeHome::add_replay(account, name);
  const auto made = std::chrono::steady_clock::now();

  // One poll period, then the scan of what the folder already holds.
  ASSERT_TRUE(wait_until(100s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << service.fake().count(kUpload) << p.diagnostics();
  std::printf("folder made in the prefix: its replay reached the service after %lld ms\n",
              ms_between(made, upload_time(service, name).value_or(made)));
  EXPECT_TRUE(p.log_has("Watching replay folder " + quoted(wine.accounts))) << p.diagnostics();
  EXPECT_THAT(last_status(p), HasSubstr(R"("status":"watching")"));
  EXPECT_TRUE(p.log_has("Watching for live battlelobby in " + quoted(lobby_dir) + " (opt-in enabled)"))
      << p.diagnostics();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(uploads_by_hash(service), (std::map<std::string, int>{{file_sha256(replay), 1}}));
  EXPECT_TRUE(p.close());
}

// A program watching a Wine prefix's account folder, and a backup of that
// folder beside it (the same account folder, no replay yet) for a user to
// restore in its place.
struct Restore {
  const std::string name = "HanamuraSL1_89566.StormReplay";
  const std::string toon = FakeHome::owner_toon(name);
  FakeHome home;
  test_support::Prefix wine = home.add_prefix(Launcher::Wine);
  fs::path restored = home.scratch() / "Accounts (restored)";
  test_support::Account copy;
  LoopbackService service;
  std::optional<Program> program;

  Restore() {
    FakeHome::add_account(wine.accounts, toon);
    copy = FakeHome::add_account(restored, toon);
  }
  // Starts the program; true once it watches the prefix's folder.
  bool start(const std::string& out) {
    program.emplace(home.home(), std::map<std::string, std::optional<std::string>>{{"TARVEX_API_BASE_URL", service.origin()}},
                    home.scratch() / out);
    return program->started() &&
           wait_until(20s, [&] { return program->log_has("Watching replay folder " + quoted(wine.accounts)); });
  }
  // Where the backup's replay lies once it is restored.
  fs::path replay() const { return wine.accounts / "61244017" / toon / "Replays/Multiplayer" / name; }
  // Swaps the backup and the watched folder in one step.
  bool swap() const {
    return ::renameat2(AT_FDCWD, restored.c_str(), AT_FDCWD, wine.accounts.c_str(), RENAME_EXCHANGE) == 0;
  }
};

// A user restores the replay folder from a backup: the restored copy takes
// the place of the watched folder in one step, with a replay the service
// has not seen.
TEST(Watcher, AFolderRestoredInPlaceOfTheWatchedOneHasItsReplaysUploaded) {
  Restore r;
  FakeHome::add_replay(r.copy, r.name);
  ASSERT_TRUE(r.start("restored.out")) << r.program->diagnostics();
  Program& p = *r.program;
  // Let the start-up work settle, so that only the swap can bring the upload.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(r.service.fake().count(kUpload), 0u);

  ASSERT_TRUE(r.swap()) << std::strerror(errno);
  const auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(30s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << r.service.fake().count(kUpload) << p.diagnostics();
  std::printf("restored folder: its replay reached the service after %lld ms\n",
              ms_between(swapped, upload_time(r.service, r.name).value_or(swapped)));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(uploads_by_hash(r.service), (std::map<std::string, int>{{file_sha256(r.replay()), 1}}));
  EXPECT_THAT(last_status(p), HasSubstr(R"("status":"watching")"));
  EXPECT_TRUE(p.close());
}

// The same restore by two plain renames, as backup tools make it: the
// watcher's restart after the first finds no folder, and the one the second
// brings must be taken up at once, not at the next once-a-minute poll.
TEST(Watcher, AFolderRestoredByTwoRenamesHasItsReplaysUploadedAtOnce) {
  Restore r;
  FakeHome::add_replay(r.copy, r.name);
  ASSERT_TRUE(r.start("restored-by-renames.out")) << r.program->diagnostics();
  Program& p = *r.program;

  fs::rename(r.wine.accounts, r.wine.accounts.parent_path() / "Accounts.old");
  ASSERT_TRUE(wait_until(20s, [&] {
    return last_status(p).find("Replay folder not found: " + r.wine.accounts.string()) != std::string::npos;
  })) << p.diagnostics();
  ASSERT_EQ(r.service.fake().count(kUpload), 0u);
  fs::rename(r.restored, r.wine.accounts);
  const auto renamed = std::chrono::steady_clock::now();

  // The scan of the folder taken up is what uploads its replay; its summary
  // comes once that upload has its answer.
  ASSERT_TRUE(wait_until(30s, [&] { return !p.events("scan-complete").empty(); }))
      << "uploads: " << r.service.fake().count(kUpload) << p.diagnostics();
  std::printf("restored by two renames: its replay reached the service after %lld ms\n",
              ms_between(renamed, upload_time(r.service, r.name).value_or(renamed)));
  EXPECT_EQ(uploads_by_hash(r.service), (std::map<std::string, int>{{file_sha256(r.replay()), 1}}));
  EXPECT_THAT(json::write(p.events("scan-complete").back()), HasSubstr(R"("uploaded":1)"));
  EXPECT_THAT(last_status(p), HasSubstr(R"("status":"watching")"));
  EXPECT_TRUE(p.close());
  EXPECT_THAT(ledger_rows(ledger_of(r.home, r.service), "SELECT file_name, status FROM replays"),
              ElementsAre(r.name + "|queued"));
}

// The kernel's watch follows the folder when a parent is renamed, and no
// event says so: the program must notice that the configured path no
// longer leads to what it watches, say so, and take the folder up again
// once the path leads to it again.
TEST(Watcher, ARenamedParentIsNoticedAndTheFolderTakenUpAgainWhenItsPathIsBack) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string name = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(name));
  write_settings(home.home(),
                 fmt::format(R"({{"replay_directory":{}}})", json::write(json::Value(wine.accounts.string()))));
  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "renamed.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder " + quoted(wine.accounts)); }))
      << p.diagnostics();

  const fs::path documents = wine.user_dir / "Documents";
  const fs::path moved = wine.user_dir / "Documents (old)";
  fs::rename(documents, moved);
  ASSERT_TRUE(wait_until(75s, [&] {
    return last_status(p).find("Replay folder not found: " + wine.accounts.string()) != std::string::npos;
  })) << p.diagnostics();

  // The path leads to the folder again, with a replay the game wrote meanwhile.
  FakeHome::add_replay(test_support::Account{account.toon, moved / account.dir.lexically_relative(documents),
                                             moved / account.replays.lexically_relative(documents)},
                       name);
  fs::rename(moved, documents);
  const fs::path replay = account.replays / name;
  ASSERT_TRUE(wait_until(100s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << service.fake().count(kUpload) << p.diagnostics();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(uploads_by_hash(service), (std::map<std::string, int>{{file_sha256(replay), 1}}));
  EXPECT_THAT(last_status(p), HasSubstr(R"("status":"watching")"));
  EXPECT_TRUE(p.close());
}

// The same restore, with the replay copied into the backup just before the
// swap, as a file manager's copy does (a new modification time): the new
// watch never saw it written, so the scan that follows the swap must take it.
TEST(Watcher, AReplayCopiedJustBeforeTheFolderIsRestoredIsUploadedOnce) {
  Restore r;
  ASSERT_TRUE(r.start("restored-fresh.out")) << r.program->diagnostics();
  Program& p = *r.program;

  std::ofstream(r.copy.replays / r.name, std::ios::binary) << test_support::read_text(test_support::kReplayDir / r.name);
  ASSERT_TRUE(r.swap()) << std::strerror(errno);
  const auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(30s, [&] { return !p.events("replay-processed").empty(); }))
      << "uploads: " << r.service.fake().count(kUpload) << p.diagnostics();
  std::printf("replay copied just before the restore: it reached the service after %lld ms\n",
              ms_between(swapped, upload_time(r.service, r.name).value_or(swapped)));
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(uploads_by_hash(r.service), (std::map<std::string, int>{{file_sha256(r.replay()), 1}}));
  EXPECT_TRUE(p.close());
  EXPECT_THAT(ledger_rows(ledger_of(r.home, r.service), "SELECT file_name, status FROM replays"),
              ElementsAre(r.name + "|queued"));
}

// What befalls a replay just copied into the backup, while the scan that
// follows the restore waits for it to settle.
struct SettleCase {
  const char* name;
  bool half_copied;  // the copy's last bytes come during the wait
  std::optional<std::chrono::seconds> time_moved_by;  // else only its time set: to now plus this
};

class ChangedWhileTheScanWaits : public ::testing::TestWithParam<SettleCase> {};

// The restored folder's replay was written before the new watch began, and
// changes again while the scan waits for it: its last bytes written (the
// watcher hears that and takes it), or only its times set, as a copy that
// keeps them does when it finishes, or a touch (no event the watcher hears,
// so the scan must wait for it again and take it). Either way it goes up
// once, whole.
TEST_P(ChangedWhileTheScanWaits, TheReplayIsUploadedOnceByTheScanOrTheWatcher) {
  const SettleCase& c = GetParam();
  Restore r;
  ASSERT_TRUE(r.start(std::string("settle-") + c.name + ".out")) << r.program->diagnostics();
  Program& p = *r.program;
  const std::string bytes = test_support::read_text(test_support::kReplayDir / r.name);
  std::ofstream(r.copy.replays / r.name, std::ios::binary) << (c.half_copied ? bytes.substr(0, bytes.size() / 2) : bytes);
  ASSERT_TRUE(r.swap()) << std::strerror(errno);

  ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Waiting for 1 replay file(s) modified just now to settle"); }))
      << p.diagnostics();
  if (c.half_copied) {
    std::ofstream(r.replay(), std::ios::binary | std::ios::app) << bytes.substr(bytes.size() / 2);
  } else {
    // Both times at once, as a copy that keeps them and a touch set them:
    // that raises only a change of attributes, which the watcher does not
    // listen for (setting the modification time alone reads as a write).
    const auto to = std::chrono::system_clock::now() + *c.time_moved_by;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, r.replay().c_str(), times, 0), 0) << std::strerror(errno);
  }
  // What this case is about: the scan was still waiting (its batch had not
  // begun, which sends the second progress).
  ASSERT_EQ(p.events("scan-progress").size(), 1u) << "the change came after the scan's wait" << p.diagnostics();

  // The scan's end, and the upload, by whichever took the replay; the
  // watcher's own upload also reports its success outside the batch.
  ASSERT_TRUE(wait_until(45s, [&] {
    return !p.events("scan-complete").empty() && !p.events("replay-processed").empty();
  })) << "uploads: " << r.service.fake().count(kUpload) << p.diagnostics();
  const bool by_watcher = p.log_has("Detected new replay: " + quoted(r.replay()));
  if (by_watcher) {
    ASSERT_TRUE(wait_until(30s, [&] { return !p.events("upload-success").empty(); })) << p.diagnostics();
  }
  std::printf("%s: taken by the %s\n", c.name, by_watcher ? "watcher" : "scan");
  EXPECT_TRUE(p.close());
  EXPECT_EQ(uploads_by_hash(r.service), (std::map<std::string, int>{{crypto::sha256_hex(bytes), 1}}));
  EXPECT_THAT(ledger_rows(ledger_of(r.home, r.service), "SELECT file_name, status FROM replays"),
              ElementsAre(r.name + "|queued"));
}

INSTANTIATE_TEST_SUITE_P(Watcher, ChangedWhileTheScanWaits,
                         ::testing::Values(SettleCase{"rest_written", true, std::nullopt},
                                           SettleCase{"time_set_back", false, -std::chrono::seconds(3600)},
                                           SettleCase{"time_set_to_now", false, std::chrono::seconds(0)},
                                           SettleCase{"time_set_an_hour_ahead", false, std::chrono::seconds(3600)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::e2e
