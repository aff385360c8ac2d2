// What a user's account folders hold besides replays: a replay cut short by a
// crash, empty and renamed files, a folder with a replay's name, a large file
// of noise, a pipe with a replay's name. Each of them is either recorded with
// its outcome or passed over; the window answers the user throughout; and the
// good replays beside them still go up once each, both from the start-up scan
// and through the watcher.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <random>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

using test_support::Account;
using test_support::FakeHome;
using test_support::Launcher;
using ::testing::UnorderedElementsAreArray;

void write_bytes(const fs::path& to, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(to, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct BadInput {
  std::string kind;
  // Makes the entry at `at`; `n` tells the copies of one kind apart, so
  // that a later one is not the known bytes of an earlier one.
  void (*make)(const fs::path& at, int n);
  // Its ledger row's "status|skip_reason" when found by the start-up scan
  // and when found by the watcher; empty when it must have none.
  std::string at_start;
  std::string live;
};

const std::vector<BadInput>& bad_inputs() {
  static const std::vector<BadInput> table = {
      // The game crashed while writing it.
      {"truncated",
       [](const fs::path& at, int n) {
         auto bytes = test_support::read_bytes(test_support::kReplayDir / "SilverCity1_85267.StormReplay");
         bytes.resize(bytes.size() / static_cast<std::size_t>(n + 1));
         write_bytes(at, bytes);
       },
       "unreadable|-", "unreadable|-"},
      // The watcher takes an empty file for one the game has only just
      // made, and leaves it to a later scan once it stays empty.
      {"empty", [](const fs::path& at, int) { std::ofstream(at, std::ios::binary).flush(); }, "unreadable|-", ""},
      {"text",
       [](const fs::path& at, int n) { std::ofstream(at) << "Notes for game " << n << "\nDraft: ban the healer\n"; },
       "unreadable|-", "unreadable|-"},
      {"directory",
       [](const fs::path& at, int) {
         fs::create_directories(at);
         std::ofstream(at / "readme.txt") << "not a replay\n";
       },
       "", ""},
      // Over the policy's size limit: never read whole.
      {"noise-20MiB",
       [](const fs::path& at, int n) {
         std::mt19937_64 random(static_cast<std::uint64_t>(n));
         std::vector<std::uint8_t> bytes(20u << 20);
         for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
           const std::uint64_t v = random();
           std::memcpy(bytes.data() + i, &v, 8);
         }
         write_bytes(at, bytes);
       },
       "skipped|too_large", "skipped|too_large"},
      // Nothing ever writes to it: opening it to read would wait forever.
      {"fifo", [](const fs::path& at, int) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }, "", ""},
  };
  return table;
}

std::string entry_name(const std::string& phase, const BadInput& b) {
  return b.kind == "directory" ? phase + "-x.StormReplay" : phase + "-" + b.kind + ".StormReplay";
}

// Every command the page sent, from the log: when it arrived and when it
// was answered (resolved or rejected), by the log's own clock. Calls of one
// name are answered in the order they came when paired up here; the
// latencies of concurrent calls of one name may be swapped, not lost.
struct Call {
  std::string name;
  std::int64_t invoked_ms = 0;
  std::optional<std::int64_t> answered_ms;
};

std::optional<std::int64_t> line_time(std::string_view line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(std::string(line.substr(0, 32)).c_str(), "[%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

std::vector<Call> commands_of(const std::string& log) {
  std::vector<Call> calls;
  std::map<std::string, std::deque<std::size_t>> open;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    std::string_view line(log.data() + start, (end == std::string::npos ? log.size() : end) - start);
    start = end == std::string::npos ? log.size() : end + 1;
    auto at = line.find("] Command ");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 10);
    auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    std::string name(rest.substr(0, space));
    std::string_view what = rest.substr(space + 1);
    auto time = line_time(line);
    if (!time) continue;
    if (what.starts_with("invoked")) {
      open[name].push_back(calls.size());
      calls.push_back({name, *time, std::nullopt});
    } else if (what.starts_with("resolved") || what.starts_with("rejected")) {
      auto& q = open[name];
      if (q.empty()) continue;
      calls[q.front()].answered_ms = *time;
      q.pop_front();
    }
  }
  return calls;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A user clicking between two screens of the sidebar: each click makes the
// page ask for what the screen shows. Latency counts from the click.
class Prober {
 public:
  explicit Prober(Program& p) : p_(p) {}

  // One click, then waits (generously) for the first command sent after it
  // to be answered.
  void probe() {
    const std::string window = p_.window();
    if (window.empty()) {
      ++unanswered_;
      return;
    }
    const bool settings = (n_++ % 2) == 0;
    const std::int64_t clicked = wall_ms();
    (void)std::system(fmt::format("xdotool mousemove --window {} 90 {} click 1 >/dev/null 2>&1", window,
                                  settings ? 190 : 114)
                          .c_str());
    std::optional<std::int64_t> answered;
    wait_until(10s, [&] {
      for (const auto& c : commands_of(p_.log()))
        if (c.invoked_ms >= clicked && c.answered_ms) {
          answered = c.answered_ms;
          return true;
        }
      return false;
    });
    if (!answered) {
      ++unanswered_;
      return;
    }
    worst_ = std::max(worst_, *answered - clicked);
    ++answered_;
  }

  // Ends on the Replays screen, whichever screen the last click showed.
  void back_to_replays() {
    if (n_ % 2 == 1) probe();
  }

  int answered() const { return answered_; }
  int unanswered() const { return unanswered_; }
  std::int64_t worst_ms() const { return worst_; }

 private:
  Program& p_;
  int n_ = 0;
  int answered_ = 0;
  int unanswered_ = 0;
  std::int64_t worst_ = 0;
};

TEST(BadInput, EachBadFileGetsItsOutcomeOrIsPassedOverWhileTheWindowAnswersAndGoodReplaysGoUpOnce) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  // Two accounts of one player; the first also played the later matches.
  Account first = FakeHome::add_account(wine.accounts, "1-Hero-1-1527252");
  Account second = FakeHome::add_account(wine.accounts, FakeHome::owner_toon("HanamuraSL1_89566.StormReplay"));

  std::vector<std::string> expected_rows;
  std::vector<std::string> good_names;
  auto add_good = [&](const Account& a, const std::string& replay) {
    FakeHome::add_replay(a, replay);
    expected_rows.push_back(replay + "|queued|-");
    good_names.push_back(replay);
  };
  auto add_bad = [&](const Account& a, bool live) {
    const std::string phase = live ? "live" : "start";
    for (const auto& b : bad_inputs()) {
      const std::string name = entry_name(phase, b);
      b.make(a.replays / name, live ? 2 : 1);
      if (!live) {
        // Lying there since before the start: scans leave files written in
        // the last few seconds to the watcher.
        const struct timespec earlier[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        ::utimensat(AT_FDCWD, (a.replays / name).c_str(), earlier, AT_SYMLINK_NOFOLLOW);
      }
      const std::string& outcome = live ? b.live : b.at_start;
      if (!outcome.empty()) expected_rows.push_back(name + "|" + outcome);
    }
  };
  add_good(first, "AIDragonShire1_75589.StormReplay");
  add_good(second, "HanamuraSL1_89566.StormReplay");
  add_bad(second, false);

  LoopbackService service;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "bad-input.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(30s, [&] { return !p.window().empty() && p.log_has("Command get_config resolved"); }))
      << p.diagnostics();

  // The user clicks about while the start-up scan runs ...
  Prober prober(p);
  wait_until(60s, [&] {
    prober.probe();
    return !p.events("scan-complete").empty();
  });
  ASSERT_FALSE(p.events("scan-complete").empty()) << p.diagnostics();
  std::printf("start-up scan: %s\n", json::write(p.events("scan-complete").front()).c_str());

  // ... and while the game writes more, good and bad, into the other account.
  add_good(first, "VolskayaFoundry1_77548.StormReplay");
  add_good(first, "LostCavernTeamAllLeft1.StormReplay");
  add_bad(first, true);
  // The empty one is given up on only after the watcher's wait for a file
  // still being written (half a minute), so this waits longest.
  auto given_up = [&] {
    for (const auto& e : p.events("upload-error"))
      if (const auto* n = e.find("file_name"); n && n->is_string() && n->as_string() == "live-empty.StormReplay")
        return true;
    return false;
  };
  wait_until(60s, [&] {
    prober.probe();
    return service.stored().size() >= good_names.size() &&
           ledger_rows(ledger_in(home.home(), service.origin()), "SELECT 1 FROM replays").size() >= expected_rows.size() && given_up();
  });
  EXPECT_TRUE(given_up()) << p.diagnostics();
  for (int i = 0; i < 3; ++i) prober.probe();

  std::printf("commands after a click: %d answered, %d unanswered, worst %lld ms (target 1000 ms)\n",
              prober.answered(), prober.unanswered(), static_cast<long long>(prober.worst_ms()));
  EXPECT_GT(prober.answered(), 0);
  EXPECT_EQ(prober.unanswered(), 0) << p.diagnostics();

  // Every command the page sent by itself was answered too.
  std::int64_t worst = 0;
  std::string worst_name;
  for (const auto& c : commands_of(p.log())) {
    EXPECT_TRUE(c.answered_ms.has_value()) << "Command " << c.name << " was never answered" << p.diagnostics();
    if (c.answered_ms && *c.answered_ms - c.invoked_ms > worst) {
      worst = *c.answered_ms - c.invoked_ms;
      worst_name = c.name;
    }
  }
  std::printf("every command: worst %lld ms (%s)\n", static_cast<long long>(worst), worst_name.c_str());

  prober.back_to_replays();
  std::this_thread::sleep_for(1s);  // the list drawn, for the picture only
  EXPECT_TRUE(p.screenshot("after-the-bad-files"));
  EXPECT_TRUE(p.close());
  const fs::path ledger = ledger_in(home.home(), service.origin());
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, status, skip_reason FROM replays"),
              UnorderedElementsAreArray(expected_rows));
  std::vector<std::string> stored_names;
  for (const auto& [sha, r] : service.stored()) stored_names.push_back(r.file_name);
  EXPECT_THAT(stored_names, UnorderedElementsAreArray(good_names));
  // Once each: no good replay was sent twice, and nothing else was sent.
  EXPECT_THAT(uploaded_names(service.fake()), UnorderedElementsAreArray(good_names));
}

}  // namespace
}  // namespace tarvex::e2e
