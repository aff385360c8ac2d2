// Prints, for each replay path given, one JSON line: the match summary the
// upload pipeline would judge, and how long parse_summary took on it.
//
//   replay_summary_bench FILE.StormReplay...

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "json/json.h"
#include "quarn_replay/protocol.h"
#include "replay_parser/replay_parser.h"

int main(int argc, char** argv) {
  using namespace tarvex;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.StormReplay...\n", argv[0]);
    return 2;
  }
  // The protocol registry is filled once per process; keep that out of the
  // per-replay times and report it on its own.
  auto warm = std::chrono::steady_clock::now();
  quarn_replay::protocol_for_build(4294967295u);
  std::fprintf(stderr, "protocol registry ready in %.1f ms\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm).count());
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path = argv[i];
    json::Value line = json::Value::object();
    line.add("path", path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      line.add("error", "cannot read the file");
      std::printf("%s\n", json::write(line).c_str());
      ++failures;
      continue;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = std::chrono::steady_clock::now();
    auto summary = replay_parser::parse_summary(std::move(bytes), path);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (summary) {
      json::Value fields = replay_parser::to_json(*summary);
      for (auto& m : fields.as_object()) line.add(m.key, m.value());
    } else {
      line.add("error", summary.error().to_string());
      ++failures;
    }
    line.add("parse_summary_ms", elapsed);
    std::printf("%s\n", json::write(line).c_str());
  }
  return failures == 0 ? 0 : 1;
}
