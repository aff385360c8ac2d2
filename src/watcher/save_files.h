#pragma once
// A `.StormSave` or lobby file as found on disk: the folder watcher, the
// lobby poller and the save enrichment all pass these around.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tarvex::watcher {

// A save file smaller than this is still being written or is not a save.
inline constexpr std::uint64_t MIN_SAVE_BYTES = 512;
// Saves older than the live-match window belong to no running match.
inline constexpr std::chrono::seconds RECENT_SAVE_MAX_AGE_SECS{2100};

struct SaveFileEntry {
  std::filesystem::path path;
  std::uint64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
  std::uint64_t size = 0;
  friend bool operator==(const SaveFileEntry&, const SaveFileEntry&) = default;
};

}  // namespace tarvex::watcher
