#pragma once
// Replay folders for the scan tests: the shared real replays, each copied
// into an account folder named by its owner's toon handle, the way the game
// lays them out (Accounts/<id>/<toon>/Replays/Multiplayer/).

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/replay_variants.h"
#include "common/test_support.h"
#include "json/json.h"

namespace tarvex::test_support {

struct RealReplay {
  std::string name;         // file stem, e.g. HanamuraSL1_89566
  std::filesystem::path path;
  std::string owner_toon;   // the first player's toon handle
  std::string owner_name;
  std::string owner_hero;
  std::uint64_t last_player_id = 0;  // the player id distinct_replay changes
};

inline std::vector<RealReplay> real_replays() {
  std::vector<RealReplay> out;
  for (const auto& entry : std::filesystem::directory_iterator(kReplayDir / "facts")) {
    auto facts = json::parse(read_text(entry.path()));
    if (!facts) continue;
    const auto& players = facts->find("players")->as_array();
    RealReplay r;
    r.name = entry.path().stem().string();
    r.path = kReplayDir / (r.name + ".StormReplay");
    r.owner_toon = players.front().find("toon")->as_string();
    r.owner_name = players.front().find("name")->as_string();
    r.owner_hero = players.front().find("hero")->as_string();
    // The human player with the largest id: a computer player has none.
    for (const auto& p : players)
      r.last_player_id = std::max(r.last_player_id, toon_account_id(p.find("toon")->as_string()));
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const RealReplay& a, const RealReplay& b) { return a.name < b.name; });
  return out;
}

inline const RealReplay& real_replay(const std::string& name) {
  static const std::vector<RealReplay> all = real_replays();
  for (const auto& r : all)
    if (r.name == name) return r;
  throw std::runtime_error("no replay " + name);
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// Sets the file's modification time to `secs` after the Unix epoch.
inline void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The account folder of a toon under a replay root.
inline std::filesystem::path account_folder(const std::filesystem::path& root, const std::string& toon) {
  return root / "Accounts" / "12345678" / toon / "Replays" / "Multiplayer";
}

// Copies a real replay (or its n-th distinct variant, n > 0) into its owner's
// account folder under `root`; returns the new file.
inline std::filesystem::path place_replay(const std::filesystem::path& root, const RealReplay& r, std::uint64_t n = 0,
                                          std::int64_t mtime_secs = 0) {
  auto bytes = read_bytes(r.path);
  if (n > 0) bytes = distinct_replay(bytes, r.last_player_id, n).value();
  auto dest = account_folder(root, r.owner_toon) / (r.name + (n > 0 ? "_" + std::to_string(n) : "") + ".StormReplay");
  write_bytes(dest, bytes);
  if (mtime_secs) set_mtime(dest, mtime_secs);
  return dest;
}

}  // namespace tarvex::test_support
