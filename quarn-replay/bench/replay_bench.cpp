// Replay reader benchmark: for each replay path, one JSON line with what was
// read and the median milliseconds of each phase.
//
// usage: quarn_replay_bench [--runs N] REPLAY...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "quarn_replay/quarn_replay.h"

using namespace quarn_replay;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock since `start`, in fractional milliseconds.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's timings untouched. An empty list gives 0. An
// even count averages the two middle values, so {1, 3, 4, 9} gives (3 + 4) / 2 = 3.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Formats to three decimals before building the number, so every timing field has fixed precision:
// 2.34567 becomes "2.346".
JsonValue ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return JsonValue::number(buf);
}

// Runs `fn` `runs` times; the median time, and the last result.
template <class F>
auto timed(int runs, double& median_ms, F&& fn) {
  std::vector<double> times;
  // This first call is untimed. It warms up and fixes the result type, which must be assignable.
  // Since main clamps runs to at least 1, the value returned is always that of the last timed
  // call.
  decltype(fn()) result = fn();  // warm-up, and the value reported
  for (int k = 0; k < runs; ++k) {
    auto start = Clock::now();
    result = fn();
    times.push_back(ms_since(start));
  }
  median_ms = median(times);
  return result;
}

// Events decoded until the end or the first error.
std::expected<long, ReplayError> count_events(std::expected<EventStream, ReplayError> stream) {
  // A stream that failed to open passes its error straight through. Otherwise items are counted
  // until next() yields nothing. The first failing item ends the count and returns its error in
  // place of the number.
  if (!stream) return std::unexpected(stream.error());
  long n = 0;
  while (auto item = stream->next()) {
    if (!*item) return std::unexpected(item->error());
    ++n;
  }
  return n;
}

JsonValue count_or_error(const std::expected<long, ReplayError>& r) {
  // The JSON field therefore holds either the event count or the error's display text.
  if (r) return JsonValue::number(std::to_string(*r));
  return JsonValue::string(r.error().display());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<std::string> paths;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    // "--runs N" is consumed as a pair, and N is clamped to at least 1. A trailing "--runs" with
    // no value is taken as a path.
    if (a == "--runs" && k + 1 < argc)
      runs = std::max(1, std::stoi(argv[++k]));
    else
      paths.push_back(a);
  }
  if (paths.empty()) {
    std::cerr << "usage: quarn_replay_bench [--runs N] REPLAY...\n";
    return 2;
  }

  // The first protocol lookup is timed on its own, before any replay, so the per-file phase times
  // leave it out. protocols_read tells whether a protocol came back at all.
  auto start = Clock::now();
  const ProtocolData* newest = protocol_for_build(0xFFFFFFFFu);
  double first_lookup = ms_since(start);
  std::cout << write_json(JsonValue::object({{"first_protocol_lookup_ms", ms(first_lookup)},
                                             {"protocols_read", JsonValue::boolean(newest != nullptr)}}))
            << "\n";

  int status = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JsonValue::Object line{{"file", JsonValue::string(path)}};
    // A file that could not be opened has its fail bit set without end-of-file. It gets an error
    // line, marks the run failed, and the loop goes on to the next path.
    if (!in && !in.eof()) {
      line.emplace_back("error", JsonValue::string("cannot read the file"));
      std::cout << write_json(JsonValue::object(std::move(line))) << "\n";
      status = 1;
      continue;
    }
    double t_open = 0, t_header = 0, t_details = 0, t_init = 0, t_attr = 0, t_tracker = 0, t_game = 0, t_message = 0;
    // When open fails, there is no replay to query, so the line carries only the file and the
    // error.
    auto replay = timed(runs, t_open, [&] { return Replay::open(bytes); });
    if (!replay) {
      line.emplace_back("error", JsonValue::string(replay.error().display()));
      std::cout << write_json(JsonValue::object(std::move(line))) << "\n";
      status = 1;
      continue;
    }
    // Each phase is timed separately on the same opened replay. For events, counting runs inside
    // the timed lambda, so decoding the whole stream is part of the phase time.
    auto header = timed(runs, t_header, [&] { return replay->header(); });
    auto details = timed(runs, t_details, [&] { return replay->details(); });
    auto init = timed(runs, t_init, [&] { return replay->init_data(); });
    auto attrs = timed(runs, t_attr, [&] { return replay->attributes(); });
    auto tracker = timed(runs, t_tracker, [&] { return count_events(replay->tracker_events()); });
    auto game = timed(runs, t_game, [&] { return count_events(replay->game_events()); });
    auto message = timed(runs, t_message, [&] { return count_events(replay->message_events()); });

    line.emplace_back("base_build", JsonValue::number(std::to_string(replay->base_build())));
    // A failed section or a missing field yields null rather than stopping the line.
    const Value* loops = header ? header->find("m_elapsedGameLoops") : nullptr;
    line.emplace_back("elapsed_game_loops", loops ? loops->to_json() : JsonValue::null());
    const Value* title = details ? details->find("m_title") : nullptr;
    line.emplace_back("title", title ? title->to_json() : JsonValue::null());
    const Value* players = details ? details->find("m_playerList") : nullptr;
    line.emplace_back("players", players && players->is_array()
                                     ? JsonValue::number(std::to_string(players->as_array().size()))
                                     : JsonValue::null());
    line.emplace_back("tracker_events", count_or_error(tracker));
    line.emplace_back("game_events", count_or_error(game));
    line.emplace_back("message_events", count_or_error(message));
    line.emplace_back("open_ms", ms(t_open));
    line.emplace_back("header_ms", ms(t_header));
    line.emplace_back("details_ms", ms(t_details));
    line.emplace_back("init_data_ms", ms(t_init));
    line.emplace_back("attributes_ms", ms(t_attr));
    line.emplace_back("tracker_events_ms", ms(t_tracker));
    line.emplace_back("game_events_ms", ms(t_game));
    line.emplace_back("message_events_ms", ms(t_message));
    // Only the first failure among header, details, init data and attributes is reported, checked
    // in that order. Event-stream errors appear only in their count fields and do not change the
    // status.
    if (!header || !details || !init || !attrs) {
      status = 1;
      line.emplace_back("error", JsonValue::string(!header    ? header.error().display()
                                                   : !details ? details.error().display()
                                                   : !init    ? init.error().display()
                                                              : attrs.error().display()));
    }
    std::cout << write_json(JsonValue::object(std::move(line))) << "\n";
  }
  // The exit status is 1 if any file failed to read or open, or had a failed header, details, init
  // data or attributes section, and 0 otherwise.
  return status;
}
