// Figures of the real program as a user runs it, against the loopback test
// service: start to the page's first command, memory with the window open,
// a start-up scan of 1,000 distinct replays until all are in the ledger, and
// CPU while idle with the watcher and lobby poller running. Runs inside a
// private graphical session; bench/e2e_figures.sh starts it there.
//
//   e2e_figures [START_RUNS] [REPLAYS] [IDLE_SECONDS]    (3, 1000, 60)
//
// TARVEX_APP names the program. Nothing here is a pass or fail: it prints.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/prefix_fixture.h"
#include "common/replay_variants.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace fs = std::filesystem;
using namespace tarvex;
using namespace tarvex::e2e;
using namespace std::chrono_literals;
using test_support::FakeHome;
using test_support::Launcher;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock milliseconds since the epoch rather than the steady clock, because start_and_memory
// subtracts it from the time log_time gives for a log line; when that time is missing it falls
// back to this value, so the figure comes out as 0.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// Elapsed seconds on the steady clock, so clock adjustments during a long scan do not skew the
// figures.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One process found under /proc: its id and the command name from its stat line.
struct Proc {
  pid_t pid;
  std::string name;
};

// The process and everything it started, by walking /proc's parent links.
std::vector<Proc> family(pid_t root) {
  // Every process's parent id and name, read once so the tree walk below works from this map and
  // does not read /proc again.
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Entries that are not numbers, such as "self", give 0 from atoi and are skipped.
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = test_support::read_text(fs::path("/proc") / e->d_name / "stat");
      // The name in parentheses may itself hold spaces or ')', so the last ')' ends it. For "412
      // (Web Content) S 300 ...", the text from close + 2 starts at "S", giving state 'S' and
      // parent 300.
      auto close = stat.rfind(')');
      auto open = stat.find('(');
      // A process that has gone before its stat is read yields no parentheses and is left out.
      if (close == std::string::npos || open == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      all[pid] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    ::closedir(d);
  }
  // The walk starts at the root, named "?" if it was not found in /proc.
  std::vector<Proc> out{{root, all.count(root) ? all[root].second : "?"}};
  // Breadth-first: out grows while it is walked, so each child added is later searched for
  // children of its own. The index loop stays valid across push_back, where an iterator would not.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, info] : all)
      if (info.first == out[i].pid) out.push_back({pid, info.second});
  return out;
}

// Proportional set size from smaps_rollup: each shared page is split among the processes that map
// it, so summing it over the family counts shared libraries once. The result is 0 if the file
// cannot be read.
std::uint64_t pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4));
  return 0;
}

// User plus system CPU time of one process, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  std::string stat = test_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields are numbered as in proc(5), with state as field 3; utime is field 14 and stime field
  // 15. The loop ends early on a short line, leaving the missing values at 0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// The kernel cuts command names to 15 characters, so the match is on the cut form; any other name
// maps to nullptr and is counted as "other".
const char* role(const std::string& comm) {
  if (comm.starts_with("WebKitWebProces")) return "web";
  if (comm.starts_with("WebKitNetworkPr")) return "network";
  return nullptr;
}

// CPU ticks of the program's processes, by role.
std::map<std::string, std::uint64_t> family_ticks(pid_t root) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& p : family(root)) {
    // The root process is always "ui", whatever its name.
    const char* r = p.pid == root ? "ui" : role(p.name);
    out[r ? r : "other"] += cpu_ticks(p.pid);
  }
  return out;
}

fs::path ledger_of(const Program& p, const LoopbackService& s) {
  // The ledger file is named after the service origin, so each loopback service gets its own file
  // in the program's data folder.
  return p.data_dir() / ("ledger." + origin_slug(s.origin()) + ".sqlite3");
}

std::size_t ledger_count(const fs::path& ledger) {
  auto rows = ledger_rows(ledger, "SELECT COUNT(*) FROM replays");
  // No rows, for example before the program has created the file, counts as 0.
  return rows.empty() ? 0 : std::stoul(rows.front());
}

void start_and_memory(int runs) {
  std::printf("== start to the page's first command, and memory with the window open\n");
  // Each run gets a fresh home with one Wine account and a fresh service, so no run starts from an
  // earlier run's ledger or config.
  for (int run = 1; run <= runs; ++run) {
    FakeHome home;
    auto wine = home.add_prefix(Launcher::Wine);
    FakeHome::add_account(wine.accounts, "1-Hero-1-1527252");
    LoopbackService service;
    const std::int64_t spawned = wall_ms();
    Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "start.out");
    // If no command appears within 60 s, the run is reported with diagnostics and no memory is
    // measured.
    if (!wait_until(60s, [&] { return p.log_has("Command get_config invoked"); })) {
      std::printf("run %d: the page sent no command%s\n", run, p.diagnostics().c_str());
      continue;
    }
    const auto first = p.log_time("Command get_config invoked").value_or(spawned) - spawned;
    // As a user sees it: the window drawn and the page settled.
    wait_until(20s, [&] { return !p.window().empty(); });
    std::this_thread::sleep_for(1500ms);
    std::map<std::string, std::uint64_t> pss;
    for (const auto& proc : family(p.pid())) {
      const char* r = proc.pid == p.pid() ? "ui" : role(proc.name);
      pss[r ? r : "other"] += pss_kb(proc.pid);
    }
    std::uint64_t total = 0;
    for (const auto& [k, v] : pss) total += v;
    std::printf("run %d: exec to first command %lld ms; PSS total %.1f MiB (UI %.1f, web %.1f, network %.1f, other %.1f)\n",
                run, static_cast<long long>(first), total / 1024.0, pss["ui"] / 1024.0, pss["web"] / 1024.0,
                pss["network"] / 1024.0, pss["other"] / 1024.0);
    std::fflush(stdout);
    // A failed close is printed but does not stop later runs.
    if (auto closed = p.close(); !closed) std::printf("run %d: %s\n", run, closed.message());
  }
}

// Distinct copies of one small replay (each another match to the service),
// half in each of two account folders of players in it.
std::size_t make_corpus(const test_support::Prefix& wine, std::size_t count) {
  const std::string source = "LostCavernTeamAllLeft1";
  const auto bytes = test_support::read_bytes(test_support::kReplayDir / (source + ".StormReplay"));
  std::uint64_t changed = 0;
  // changed is the largest account id among the source replay's players; each copy passes it to
  // distinct_replay with a number starting at 1.
  for (const auto& toon : FakeHome::replay_toons(source + ".StormReplay"))
    changed = std::max(changed, test_support::toon_account_id(toon));
  const test_support::Account accounts[] = {FakeHome::add_account(wine.accounts, "1-Hero-1-6497102"),
                                            FakeHome::add_account(wine.accounts, "1-Hero-1-1527252")};
  std::size_t made = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto variant = test_support::distinct_replay(bytes, changed, i + 1);
    // Copies that cannot be made are skipped, so made may fall short of count; every later wait
    // and rate uses made.
    if (!variant) continue;
    // Even indices go to the first account and odd ones to the second.
    const fs::path to = accounts[i % 2].replays / (source + "_" + std::to_string(i) + ".StormReplay");
    std::ofstream(to, std::ios::binary)
        .write(reinterpret_cast<const char*>(variant->data()), static_cast<std::streamsize>(variant->size()));
    ++made;
  }
  return made;
}

void scan_and_idle(std::size_t count, int idle_secs) {
  std::printf("== start-up scan of %zu distinct replays (service answers at once, policy 600 uploads/min)\n", count);
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto t0 = Clock::now();
  const std::size_t made = make_corpus(wine, count);
  std::printf("corpus: %zu replays made in %.1f s\n", made, seconds_since(t0));
  std::fflush(stdout);

  LoopbackService service;
  const auto started = Clock::now();
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "scan.out");
  // The path is known before the program creates the file; ledger_count reads 0 until it does.
  const fs::path ledger = ledger_of(p, service);
  std::optional<double> first_upload, all_uploaded, all_recorded;
  std::size_t last_report = 0;
  // Polls every 200 ms for up to 600 s, noting the first moment each milestone is reached. On
  // timeout the unset ones print as -1.
  wait_until(600s, [&] {
    const std::size_t uploads = service.fake().count(kUpload);
    if (uploads > 0 && !first_upload) first_upload = seconds_since(started);
    if (uploads >= made && !all_uploaded) all_uploaded = seconds_since(started);
    const std::size_t rows = ledger_count(ledger);
    if (rows >= made && !all_recorded) all_recorded = seconds_since(started);
    // Progress lines appear as rows cross each multiple of 250: with 637 rows, last_report becomes
    // 500 and the next line waits for 750.
    if (rows >= last_report + 250) {
      last_report = rows - rows % 250;
      std::printf("  %.1f s: %zu rows, %zu uploads\n", seconds_since(started), rows, uploads);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(200ms);
    return all_recorded && !p.events("scan-complete").empty();
  });
  const double done = seconds_since(started);
  const auto ticks = family_ticks(p.pid());
  // Clock ticks per second, used to turn /proc's tick counts into seconds.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto complete = p.events("scan-complete");
  const auto scan_start = p.ms_after_start("Event scan-progress emitted");
  std::printf("scan began %.1f s after the start banner\n", scan_start.value_or(-1) / 1000.0);
  std::printf("first upload at %.1f s, all %zu uploads at %.1f s, all %zu in the ledger at %.1f s; scan-complete at ~%.1f s\n",
              first_upload.value_or(-1), service.fake().count(kUpload), all_uploaded.value_or(-1), made,
              all_recorded.value_or(-1), done);
  // The rate counts made - 1 gaps between the first and last upload: 1,000 uploads over 100 s
  // gives 599 per minute. Spans of 1 s or less are not reported.
  if (first_upload && all_uploaded && *all_uploaded - *first_upload > 1.0)
    std::printf("upload rate while uploading: %.0f per minute (policy allows 600)\n",
                60.0 * static_cast<double>(made - 1) / (*all_uploaded - *first_upload));
  // The limiter admits a burst of the policy's rate, then one upload every
  // 60 s / rate: the floor this scan's uploads cannot beat.
  constexpr double kRate = 600;
  // With 1,000 replays: (1000 - 600) × 60 / 600 = 40 s. At most 600, the burst covers them all and
  // the floor is 0.
  const double floor_s = made > kRate ? (static_cast<double>(made) - kRate) * 60.0 / kRate : 0.0;
  std::printf("rate limiter's floor: burst of %.0f, then one every %.0f ms: >= ~%.0f s from first to last upload "
              "(less what refills during the burst)\n",
              kRate, 60000.0 / kRate, floor_s);
  // A role with no process has no entry, so it reads as 0.
  std::printf("CPU used by then: UI %.1f s, web %.1f s, network %.1f s, other %.1f s (wall %.1f s)\n",
              ticks.count("ui") ? ticks.at("ui") / hz : 0.0, ticks.count("web") ? ticks.at("web") / hz : 0.0,
              ticks.count("network") ? ticks.at("network") / hz : 0.0,
              ticks.count("other") ? ticks.at("other") / hz : 0.0, done);
  std::printf("ledger by status: ");
  for (const auto& r : ledger_rows(ledger, "SELECT status, COUNT(*) FROM replays GROUP BY status")) std::printf("%s  ", r.c_str());
  std::printf("\nscan-complete: %s\n", complete.empty() ? "(none)" : json::write(complete.front()).c_str());
  std::fflush(stdout);

  std::printf("== idle for %d s with the watcher (on those %zu replays) and the lobby poller running\n", idle_secs, made);
  // The first 10 s after the scan are left out of the idle window.
  std::this_thread::sleep_for(10s);
  const auto before = family_ticks(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const auto after = family_ticks(p.pid());
  std::uint64_t total = 0;
  std::string parts;
  for (const auto& [k, v] : after) {
    // A role first seen after the wait counts from 0; roles present only before the wait are not
    // listed.
    const std::uint64_t d = v - (before.count(k) ? before.at(k) : 0);
    total += d;
    // Share of one core: 6 ticks at 100 Hz over 60 s is 0.06 s of CPU, or 0.1 %.
    parts += fmt::format(" {} {:.3f} %", k, 100.0 * static_cast<double>(d) / hz / idle_secs);
  }
  std::printf("idle CPU: %.3f %% of one core over %d s (%llu ticks);%s\n",
              100.0 * static_cast<double>(total) / hz / idle_secs, idle_secs, static_cast<unsigned long long>(total),
              parts.c_str());
  std::fflush(stdout);
  if (auto closed = p.close(); !closed) std::printf("close: %s\n", closed.message());
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional, so setting the replay count needs the run count before it; stoul
  // throws on text that is not a number.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 1000;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  // Exits with 2, before any measurement, when the program is not named.
  if (env_or_empty("TARVEX_APP").empty()) {
    std::fprintf(stderr, "TARVEX_APP must name the program (bench/e2e_figures.sh sets it)\n");
    return 2;
  }
  start_and_memory(runs);
  scan_and_idle(count, idle);
  return 0;
}
