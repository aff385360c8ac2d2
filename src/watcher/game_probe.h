#pragma once
// Whether the game client runs on this machine, under Wine or otherwise,
// told by the command lines of the processes under /proc. The command line,
// not the short process name: under Wine the name is "wine64-preloader" or
// similar, while the Windows path of the game is in the arguments.
//
// It reads one small file per process, so callers run it on the blocking
// pool; a caller whose job fails treats the game as not running.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace tarvex::watcher {

inline constexpr std::string_view GAME_EXECUTABLES[] = {"heroesofthestorm_x64.exe", "heroesofthestorm.exe"};

// One argument, already ASCII lower-cased: names the game client when an
// executable name stands in it between word boundaries (a path separator,
// quote, blank or "=" before; a quote or blank after, or either end).
bool argument_names_game(std::string_view lowered_argument);
// A whole cmdline file: arguments split at NUL bytes, empty ones passed over.
bool cmdline_names_game(std::span<const std::uint8_t> cmdline);

// The probe over the process list under `proc_root`; false when it cannot be
// listed. Never fails: unreadable processes are passed over.
bool is_game_running_in(const std::filesystem::path& proc_root);
// The probe over "/proc".
bool is_game_running();

}  // namespace tarvex::watcher
