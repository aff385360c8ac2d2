#pragma once
// The account folders of a replay folder as the settings view lists them,
// and the account-folder limit applied to a manual upload of several files
// or of a folder.

#include <expected>
#include <string>
#include <vector>

#include "commands/arguments.h"
#include "commands/table.h"
#include "../scan.h"  // the scan module

namespace tarvex::commands {

// Task: the account folders of the given folder (absent, null or blank: the
// effective replay folder) with replay counts, newest replay times, player
// names and claim marks; claimed folders first.
rt::Task<Outcome> list_local_toon_folders(Context ctx, DirectoryPathArg arg);

// Marks the folders the account has claimed (handles compared ASCII
// case-insensitively; a later claim of the same handle wins) and sorts the
// list: claimed first, then newest replay, most replays, handle.
void mark_claimed_folders(std::vector<LocalToonFolder>& folders, const AccountStatus& account);

// The files of a manual upload that the account-folder limit lets through,
// or the text that refuses the upload. Stores nothing and emits nothing.
std::expected<std::vector<scan::FoundReplay>, std::string> check_manual_toon_limit(
    platform::Shell& app, std::vector<scan::FoundReplay> files);

}  // namespace tarvex::commands
