/*
 * Supplies the shared scaffolding for the mock-service tests. FakeWorld holds a hand-set clock, a
 * mutex-guarded scenario, scripted parser results and call counters. fake_environment captures the
 * world by shared_ptr and wires it into a MockEnvironment, so whatever a test writes into the
 * world is what the mock reads on its next call. Builders make a test config, an open cutoff
 * policy, a ten-player match and summary, header-prefixed replay bytes and upload requests. LogTap
 * and count_of let a test count the log lines written after a mark.
 */
#pragma once
// Shared fakes for the mock-service tests: a hand-set clock, a settable
// scenario, scripted parser results and a log reader.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging.h"
#include "mock_server.h"

namespace tarvex::mock_server::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2024-05-01T12:00:00Z
inline constexpr std::int64_t kNowSecs = 1714564800;

// The clock starts at kNowSecs. scenario, summary and analysis are read under mutex, while the
// counters are atomic because the fakes increment them before they take the lock.
struct FakeWorld {
  std::shared_ptr<rt::ManualClock> clock =
      std::make_shared<rt::ManualClock>(Clock::time_point(std::chrono::seconds(kNowSecs)));
  std::mutex mutex;
  std::optional<std::string> scenario;
  std::expected<replay_parser::ReplaySummary, replay_parser::ReplayParseError> summary;
  std::expected<replay_parser::MatchAnalysis, replay_parser::ReplayParseError> analysis;
  std::atomic<int> summary_calls{0};
  std::atomic<int> analysis_calls{0};
  // Feeds new_upload_id; only its value modulo 10 reaches the id.
  std::atomic<int> next_id{0};

  void advance(std::chrono::milliseconds d) { clock->advance(d); }
  void set_unix_ms(std::int64_t ms) { clock->set_unix_ms(ms); }
};

inline MockEnvironment fake_environment(std::shared_ptr<FakeWorld> w) {
  MockEnvironment env;
  env.clock = w->clock;
  // Returns a copy taken under the lock, so a test changing the scenario meanwhile cannot tear the
  // value.
  env.scenario = [w] {
    std::lock_guard lock(w->mutex);
    return w->scenario;
  };
  env.parse_summary = [w](std::span<const std::uint8_t>, std::string_view) {
    ++w->summary_calls;
    std::lock_guard lock(w->mutex);
    return w->summary;
  };
  env.analyze_match = [w](std::span<const std::uint8_t>, std::string_view) {
    ++w->analysis_calls;
    std::lock_guard lock(w->mutex);
    return w->analysis;
  };
  // The id ends in next_id % 10, so ids repeat after ten calls: the first call ends in 0, and the
  // eleventh ends in 0 again.
  env.new_upload_id = [w] { return "00000000-0000-4000-8000-00000000000" + std::to_string(w->next_id++ % 10); };
  return env;
}

inline MockConfig test_config() { return MockConfig{"https://web.test", "svc.test", "d***o@svc.test"}; }

// A policy that lets every patch through, with the default mode list.
inline CutoffPolicy open_policy() {
  // The minimum patch is lowered to "0.0.0" and the allowed-patch list is emptied. The game-type
  // list is kept as the default, which is why a test must widen it to admit other modes.
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.minMajorPatch = "0.0.0";
  p.allowedMajorPatches.clear();
  return p;
}

// A well-formed ranked match: ten players, team 1 won.
inline replay_parser::MatchAnalysis good_match() {
  replay_parser::MatchAnalysis a;
  a.fingerprint = "0a1b2c3d-0000-4000-8000-00000000abcd";
  a.version = "2.55.3.89566";
  a.game_mode = "Storm League";
  a.map_name = "Hanamura Temple";
  a.played_at = "2024-04-30T10:00:00Z";
  a.game_length_secs = 1200;
  const char* heroes[] = {"Abathur", "Muradin", "Illidan", "Fenix", "Jaina",
                          "Kael'thas", "Nazeebo", "Kerrigan", "Garrosh", "Whitemane"};
  // Players 0 to 4 are team 0 and lose, players 5 to 9 are team 1 and win. Toon ids run from 1000
  // to 1009, all in region and realm 1.
  for (int i = 0; i < 10; ++i) {
    replay_parser::MatchPlayer p;
    p.hero = heroes[i];
    p.toon_id = 1000 + i;
    p.region = 1;
    p.realm = 1;
    p.team = static_cast<std::uint8_t>(i < 5 ? 0 : 1);
    p.winner = i >= 5;
    a.players.push_back(p);
  }
  return a;
}

inline replay_parser::ReplaySummary good_summary() {
  replay_parser::ReplaySummary s;
  // Capitals here and lowercase in good_match let tests check that the two are treated as one
  // fingerprint.
  s.fingerprint = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  s.version = "2.55.3.89566";
  s.patch = "2.55.3";
  s.game_mode = "Storm League";
  s.map_name = "Hanamura Temple";
  return s;
}

// Bytes that pass every check before parsing.
inline std::shared_ptr<const std::vector<std::uint8_t>> mpq_bytes(std::size_t size = 64, std::uint8_t fill = 0) {
  // The vector holds size copies of fill. The header loop stops at min(4, size), so sizes below 4
  // get a cut-short header and size 0 gets none.
  auto v = std::make_shared<std::vector<std::uint8_t>>(size, fill);
  const std::uint8_t head[] = {'M', 'P', 'Q', 0x1B};
  for (std::size_t i = 0; i < 4 && i < size; ++i) (*v)[i] = head[i];
  return v;
}

// The hash defaults to empty and the bytes to 64 header-prefixed bytes, so upload("x") builds a
// valid request keyed "x".
inline tarvex_api::UploadRequest upload(std::string hash = "", std::string name = "match.StormReplay",
                                        std::shared_ptr<const std::vector<std::uint8_t>> bytes = mpq_bytes()) {
  tarvex_api::UploadRequest r;
  r.file_name = std::move(name);
  r.file_hash = std::move(hash);
  r.contents = std::move(bytes);
  return r;
}

// The log file of this test program, opened once; tests count lines written
// after a mark.
class LogTap {
 public:
  // A function-local static, so the logging setup in the constructor runs only once per process,
  // on first use.
  static LogTap& instance() {
    static LogTap tap;
    return tap;
  }
  // A mark is the log's byte length at that moment, and since() returns whatever was appended
  // after it. since() throws std::out_of_range if the file has become shorter than the mark.
  std::size_t mark() const { return read().size(); }
  std::string since(std::size_t mark) const { return read().substr(mark); }

 private:
  LogTap() {
    // The directory is named by process id and cleared first, so content left over in it is not
    // read as this run's log.
    dir_ = std::filesystem::temp_directory_path() / ("mock-server-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    logging::install();
    logging::init_file(dir_);
  }
  std::string read() const {
    // Reopens and reads the whole file on every call, so each mark or since sees all writes
    // flushed so far.
    std::ifstream in(dir_ / "logs" / "tarvex-uploader.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

inline std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  // Each search resumes after the end of the previous match, so matches are counted without
  // overlap: "aa" occurs once in "aaa".
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace tarvex::mock_server::testing
