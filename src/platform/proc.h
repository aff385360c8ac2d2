#pragma once
// Reads of small files the program does not own: the process list under
// /proc and the game's lobby and save files. Every read is bounded and takes
// regular files only, so a name swapped for a FIFO, a device or a link, or a
// file grown huge, can neither hang a blocking-pool thread nor fill memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

// Lobby and save files are far smaller than this; anything bigger is not one.
inline constexpr std::size_t LOBBY_FILE_MAX_BYTES = 16 * 1024 * 1024;
// A command line is at most a few pages; the head is all a probe needs.
inline constexpr std::size_t CMDLINE_MAX_BYTES = 256 * 1024;

struct SmallFile {
  std::vector<std::uint8_t> bytes;
  bool truncated = false;  // the file held more than the limit; `bytes` is its head
};

enum class Oversize { Fail, KeepHead };

// Opens with O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, checks the open descriptor
// (not the name) is a regular file, and reads at most `max_bytes`. A file
// larger than that fails with "file is larger than N bytes", unless the
// caller keeps its head. Errors are short texts ("No such file or
// directory", "not a regular file").
std::expected<SmallFile, std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                      Oversize oversize = Oversize::Fail);

// Calls `visit` with the name of every process folder under `proc_root`
// (names of ASCII digits only), in listing order, until it returns true.
// False when the folder cannot be listed or no visit returned true.
bool for_each_process(const std::filesystem::path& proc_root, const std::function<bool(std::string_view pid)>& visit);

}  // namespace tarvex::platform
