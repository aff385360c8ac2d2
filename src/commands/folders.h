#pragma once
// The replay-folder and log-folder commands of the settings view: checking a
// folder the user typed or picked, and showing the replay folder and the log
// folder in the desktop's file manager.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "commands/arguments.h"
#include "commands/table.h"
#include "records.h"

namespace tarvex::commands {

// Bounds of the count walk, whatever the size of the folder.
struct CountLimits {
  std::size_t max_entries = 200'000;
  int max_depth = 8;  // levels below the folder
  std::uint64_t max_replays = 100'000;
};

// Task: trims the text and checks it on the blocking pool. The folder's
// problems are in the reply; only a failed blocking job is an error.
rt::Task<Outcome> validate_directory(Context ctx, PathArg arg);
DirectoryValidation validate_directory_blocking(const std::string& trimmed, const CountLimits& limits = {});

// Equal as paths, component by component: a trailing or doubled separator
// makes no difference.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Replay files (extension StormReplay in any case) under the folder, links
// below it not followed, within the limits.
std::uint64_t count_replay_files(const std::filesystem::path& folder, const CountLimits& limits);

// Inline: the account's Multiplayer folder when the replay folder holds
// exactly one, else the replay folder itself.
Outcome open_replay_folder(const Context& ctx, NoArgs);
// Inline: the `logs` folder under the data directory, or under the
// program's private temporary folder when there is none; created first.
Outcome open_logs_folder(const Context& ctx, NoArgs);

// Hands a folder to the desktop's file manager. The path is resolved and
// must be a directory at this moment: a file, or a link to a program, is
// refused rather than given to whatever handles its type. The resolved path
// goes on as bytes, never through lossy text.
std::expected<void, std::string> open_folder(platform::Shell& shell, const std::filesystem::path& folder);

}  // namespace tarvex::commands
