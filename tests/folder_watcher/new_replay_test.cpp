// What happens to one new replay from its debounced event to the release of
// its path, on the manual clock.

#include "fixture.h"

#include "unicode.h"

namespace {

using namespace tarvex;
using namespace tarvex::test_support;
using WatcherTest = WatcherFixture;

// Each case resizes the file before each one-second check, and only a run of three equal sizes
// above zero counts as stable. In "paused between chunks" {10,20,20,30,30,30}, the pair of 20s is
// only two in a row, so the third 30 at check 6 is the first stable one. In "empty at first" the
// three zeros never count, so detection waits for the third 80.
TEST_F(WatcherTest, TheStabilityWaitWantsThreeEqualNonZeroSizesInARow) {
  // Per check, the file's size just before it; -1 removes the file.
  struct Case {
    const char* name;
    std::vector<long> sizes;
    int detected_at;  // the check that finds it stable; 0: never
  } cases[] = {
      {"written at once", {100, 100, 100}, 3},
      {"written in five chunks", {10, 20, 30, 40, 50, 50, 50}, 7},
      {"paused between chunks", {10, 20, 20, 30, 30, 30}, 6},
      {"empty at first, then written", {0, 0, 0, 80, 80, 80}, 6},
      {"removed while waited for", {100, 100, -1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = account / (std::string(c.name) + ".StormReplay");
    // The one-byte start is replaced before the first check, so the sizes the checks see are
    // exactly those listed.
    write_file(p, 1);
    deliver({p});
    // The path is taken in flight by the delivery itself, before any check has run.
    ASSERT_TRUE(in_flight(p));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Nothing may be queued before any listed check, so a job that appears early fails the case
      // at that check.
      EXPECT_EQ(queued_count(), 0u) << "before check " << i + 1;
      tick(1s, [&] {
        // A negative entry removes the file. In "removed while waited for" the third check finds
        // no file, yet the path must still leave flight (below) without an upload error.
        if (c.sizes[i] < 0) fs::remove(p);
        else fs::resize_file(p, static_cast<std::uintmax_t>(c.sizes[i]));
      });
    }
    if (c.detected_at) {
      ASSERT_TRUE(eventually([&] { return queued_count() == 1; }));
      auto detected = payloads("replay-detected");
      ASSERT_EQ(detected.size(), 1u);
      // The detected size is the stable one, the last listed: 100, 50, 30 and 80 for the detecting
      // cases.
      EXPECT_NE(detected[0].find(fmt::format("\"file_size\":{}", c.sizes.back())), std::string::npos) << detected[0];
      EXPECT_NE(detected[0].find("\"file_name\":\"" + p.filename().string() + "\""), std::string::npos);
      tick(3s);  // the release delay
    }
    ASSERT_TRUE(eventually([&] { return !in_flight(p); }));
    EXPECT_TRUE(payloads("upload-error").empty());
    // The fixture's event and queue lists are shared across cases, so they are cleared under its
    // mutex to keep the next case's counts starting at zero.
    std::lock_guard lock(mutex);
    events.clear();
    queued.clear();
  }
}

TEST_F(WatcherTest, AReplayStillGrowingAfterThirtyChecksIsReportedAndLeftForTheScan) {
  LogFile log;
  struct Case {
    const char* name;
    bool grow;
  } cases[] = {{"appended at every check", true}, {"empty throughout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = account / (std::string(c.grow ? "growing" : "empty") + ".StormReplay");
    // The file starts empty. "appended at every check" grows it by 1000 bytes each time, so no two
    // checks agree, and "empty throughout" stays at zero, which never counts as stable.
    write_file(p, 0);
    deliver({p});
    for (int i = 1; i <= watcher::STABILITY_MAX_CHECKS; ++i) {
      tick(1s, [&] {
        if (c.grow) fs::resize_file(p, static_cast<std::uintmax_t>(i * 1000));
      });
    }
    ASSERT_TRUE(eventually([&] { return !in_flight(p); }));
    auto errors = payloads("upload-error");
    ASSERT_EQ(errors.size(), 1u);
    // Giving up must produce exactly this error text, with no hash, outside batch mode, and with
    // nothing queued or detected.
    EXPECT_NE(errors[0].find(R"("tarvex_status":{"type":"Error","message":"File was still being written after 30s; )"
                             R"(it will be retried on the next scan."})"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find(R"("file_hash":"")"), std::string::npos);
    EXPECT_NE(errors[0].find(R"("batch_mode":false)"), std::string::npos);
    EXPECT_EQ(queued_count(), 0u);
    EXPECT_TRUE(payloads("replay-detected").empty());
    EXPECT_NE(log.text().find(fmt::format("WARN  tarvex_uploader_lib::watcher] Replay {} still changing after 30s; "
                                          "leaving it for the next scan",
                                          debug_quoted(p.string()))),
              std::string::npos);
    std::lock_guard lock(mutex);
    events.clear();
  }
  // Neither give-up writes a ledger row.
  EXPECT_EQ(ledger->counts()->rows, 0);
}

TEST_F(WatcherTest, EventsThatArePassedOver) {
  fs::path p = account / "x.StormReplay";
  write_file(p, 100);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The ledger key takes the modification time in whole milliseconds: for example, tv_sec 5 and
  // tv_nsec 250,999,999 give 5250.
  std::int64_t ms = st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;

  // A settled outcome for this very path, size and time.
  ledger::LedgerRecord settled;
  settled.uid = "u1";
  settled.file_hash = "hash-settled";
  settled.file_name = "x.StormReplay";
  settled.status = UploadStatus::success("ok");
  // The key matches this path, the 100-byte size and that millisecond time, so the delivery that
  // follows is passed over.
  ASSERT_TRUE(ledger->record_one(settled, ledger::KnownFileKey::from_path(p, 100, ms)));
  deliver({p});
  EXPECT_FALSE(in_flight(p));

  // The same path once the file changed is new again.
  write_file(p, 200);
  // After rewriting to 200 bytes the key no longer matches, so the same path is taken in flight
  // again.
  deliver({p});
  EXPECT_TRUE(in_flight(p));
  // It is released by hand so the checks below start from an empty in-flight set.
  state->release_live_replay(p);

  // Not a replay, a folder named like one, a removed file.
  fs::create_directories(account / "folder.StormReplay");
  write_file(account / "notes.txt", 10);
  write_file(account / "x.StormReplay.bak", 10);
  // gone.StormReplay was never written, so it stands for a file already removed.
  deliver({account / "folder.StormReplay", account / "notes.txt", account / "x.StormReplay.bak",
           account / "gone.StormReplay"});
  EXPECT_TRUE(state->live_replays_in_flight.get().empty());
}

TEST_F(WatcherTest, AnAccountFolderOutsideTheFilterIsSkippedWithItsLogLine) {
  LogFile log;
  fs::path p = account / "x.StormReplay";
  write_file(p, 100);
  std::vector<std::pair<fs::path, fs::path>> asked;
  // The filter records each question and refuses every replay.
  host->owner_filter_allows = [&](const fs::path& folder, const fs::path& replay) {
    asked.emplace_back(folder, replay);
    return false;
  };
  deliver({p});
  EXPECT_FALSE(in_flight(p));
  ASSERT_EQ(asked.size(), 1u);
  // The filter is asked about the replay folder (root), not the account folder the replay sits in.
  EXPECT_EQ(asked[0].first, root);
  EXPECT_NE(log.text().find(fmt::format("Skipping live replay {} (account folder unchecked or paused pending folder "
                                        "selection)",
                                        debug_quoted(p.string()))),
            std::string::npos);

  // Without an effective replay folder (none configured, none found) there
  // is no filter to ask.
  Settings s = settings->get();
  s.replay_directory.reset();
  host->settings = std::make_shared<SettingsService>(SettingsHost{}, s);
  // With no configured folder and a discovery that finds none, there is no effective replay
  // folder.
  set_replay_folder_locator({.discover = [] { return std::optional<fs::path>(); }, .resolve = {}});
  asked.clear();
  deliver({p});
  // The system locator is put back so later tests use real discovery.
  set_replay_folder_locator(system_replay_folder_locator());
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(in_flight(p));
}

TEST_F(WatcherTest, OneTaskPerReplayUntilThePathIsReleasedAfterItsOutcome) {
  fs::path p = account / "x.StormReplay";
  write_file(p, 100);
  deliver({p});
  deliver({p});  // a second batch while the first task waits
  // The file already holds 100 bytes, so three checks see three equal sizes and queue it once,
  // despite the two deliveries.
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(eventually([&] { return queued_count() == 1; }));
  // This delivery falls inside the three-second release delay, so it is ignored and still only one
  // job is queued.
  deliver({p});  // still in flight during the release delay
  EXPECT_TRUE(in_flight(p));
  tick(3s);
  ASSERT_TRUE(eventually([&] { return !in_flight(p); }));
  EXPECT_EQ(queued_count(), 1u);
  deliver({p});  // once released, the path is handled again
  EXPECT_TRUE(in_flight(p));
}

TEST_F(WatcherTest, AnUnreadableReplayIsRetriedOnceOnlyWhenItsRowWasRemoved) {
  struct Case {
    const char* name;
    bool row_exists;
    std::size_t expected_jobs;
  } cases[] = {{"row removed", true, 2}, {"no row to remove", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = account / (std::string(c.name) + ".StormReplay");
    write_file(p, 100);
    // Each case gets its own hash so the first case's row cannot be found by the second.
    std::string hash = std::string("hash-") + (c.row_exists ? "a" : "b");
    if (c.row_exists) {
      ledger::LedgerRecord row;
      row.uid = hash;
      row.file_hash = hash;
      row.file_name = "x";
      row.status = UploadStatus::unreadable("bad");
      ASSERT_TRUE(ledger->record_one(row, std::nullopt));
    }
    {
      std::lock_guard lock(mutex);
      queued.clear();
      // Unreadable the first time; the retry's answer is not looked at.
      reply = [&, n = std::make_shared<int>(0)](const fs::path&) {
        return std::optional<UploadResult>(
            result_with((*n)++ == 0 ? UploadStatus::unreadable("bad") : UploadStatus::unreadable("again"), hash));
      };
    }
    deliver({p});
    for (int i = 0; i < 3; ++i) tick();
    ASSERT_TRUE(eventually([&] { return queued_count() == 1; }));
    // No retry happens before a full minute: at 59s there is still one job. The second job can
    // appear only after the next second, followed by the three-second release.
    tick(59s);
    EXPECT_EQ(queued_count(), 1u);
    tick(1s);
    tick(3s);
    ASSERT_TRUE(eventually([&] { return !in_flight(p); }));
    // A retry (two jobs) happens only when an unreadable row existed to be removed, and never more
    // than once.
    EXPECT_EQ(queued_count(), c.expected_jobs);
  }
}

TEST_F(WatcherTest, TheOutcomeTurnsALiveLobbyIntoAReplayLobby) {
  ActiveLobby lobby;
  lobby.lobby_hash = "lh";
  lobby.source = "live";
  state->active_lobby.set(lobby);
  state->touch_lobby_activity();
  // An empty answer stands for a closed reply channel. The lobby must still turn into a replay
  // lobby and its activity time reset to zero.
  reply = [](const fs::path&) { return std::optional<UploadResult>(); };  // reply channel closed
  fs::path p = account / "x.StormReplay";
  write_file(p, 100);
  deliver({p});
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(eventually([&] { return !payloads("lobby-updated").empty(); }));
  EXPECT_NE(payloads("lobby-updated")[0].find(R"("source":"replay")"), std::string::npos);
  EXPECT_EQ(state->last_lobby_activity_ms.load(), 0u);
  EXPECT_EQ(state->active_lobby.get()->source, "replay");
}

TEST_F(WatcherTest, AReplayNameThatIsNotUtf8IsHandledUnderItsOwnBytes) {
  fs::path p = account / "bad\xff\xfe.StormReplay";
  write_file(p, 100);
  deliver({p});
  EXPECT_TRUE(in_flight(p));
  for (int i = 0; i < 3; ++i) tick();
  ASSERT_TRUE(eventually([&] { return queued_count() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(queued[0], p);
  auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "replay-detected"; });
  ASSERT_NE(it, events.end());
  // In the JSON event each of the two invalid bytes becomes U+FFFD (EF BF BD), while the queued
  // path at index 0 keeps the raw bytes.
  EXPECT_NE(it->second.find("bad\xEF\xBF\xBD\xEF\xBF\xBD.StormReplay"), std::string::npos) << it->second;
}

// A path taken in flight must leave it even when its task never runs.
TEST_F(WatcherTest, ATaskThatNeverRunsReleasesItsPath) {
  struct Case {
    const char* name;
    // One spawn throws and the other destroys the task without running it. In both cases the
    // replay and the save must leave their in-flight sets at once.
    std::function<void(rt::Task<void>, std::string)> spawn;
  } cases[] = {
      {"spawn throws", [](rt::Task<void>, std::string) { throw std::runtime_error("no threads left"); }},
      {"spawn drops the task", [](rt::Task<void>, std::string) {}},
  };
  fs::path replay = account / "x.StormReplay";
  fs::path save = root / "1-Hero-1-111" / "Saves" / "Rejoin" / "s.StormSave";
  write_file(replay, 100);
  write_file(save, 1024);
  // A live lobby is needed so the save is taken up for enrichment at all.
  state->touch_lobby_activity();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->spawn = c.spawn;
    deliver({replay, save});
    EXPECT_FALSE(in_flight(replay));
    EXPECT_TRUE(state->save_files_in_flight.get().empty());
  }
  // With a working spawn both are taken again.
  host->spawn = {};
  deliver({replay, save});
  EXPECT_TRUE(in_flight(replay));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return enriched.size() == 1;
  }));
  ASSERT_TRUE(eventually([&] { return state->save_files_in_flight.get().empty(); }));
}

}  // namespace
