#pragma once
// Finding the game's replay folder. The game keeps one folder per account
// under ".../Documents/Heroes of the Storm/Accounts"; on Linux that folder
// lies inside the Windows user profile of a Wine prefix, and every launcher
// puts its prefixes somewhere else. Everything here only reads the
// environment and the file system, never writes, never logs and never fails:
// a folder that is missing or cannot be read is passed over.
//
// Every directory and file test follows symbolic links, so a prefix or a
// user folder that is a link to one elsewhere counts as what it points at.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::watcher {

// Where discovery looks, gathered from the environment. Split out so the
// search itself can be run on places that a test cannot set through the
// environment (a machine without any home folder).
struct DiscoveryPlaces {
  // WINEPREFIX, when set and not empty.
  std::optional<std::filesystem::path> wine_prefix;
  // The user's home folder.
  std::optional<std::filesystem::path> home;
  // The XDG documents folder named in user-dirs.dirs.
  std::optional<std::filesystem::path> documents;
};

// Reads WINEPREFIX, the home folder (HOME, else the password database) and
// the documents folder (XDG_CONFIG_HOME or ~/.config, file user-dirs.dirs).
DiscoveryPlaces discovery_places_from_environment();

// The default replay folder (an accounts folder) for this user: the one in
// WINEPREFIX, else the documents folder's, else the first found in the
// launchers' prefixes, else the documents folder's even though it does not
// exist. None only when neither a documents nor a home folder is known.
std::optional<std::filesystem::path> discover_replay_directory();
std::optional<std::filesystem::path> discover_replay_directory(const DiscoveryPlaces& places);

// The accounts folder inside the given Wine prefixes (searched in order, each
// through drive_c/users and pfx/drive_c/users). A named Windows user's folder
// wins at once; the first public one is kept only in case no named one turns
// up in any prefix.
std::optional<std::filesystem::path> find_accounts_in_prefixes(const std::vector<std::filesystem::path>& prefixes);

// The folder to use for a folder the user configured or picked: an
// "Accounts" folder (any letter case) as it is, a Wine or Steam prefix
// turned into the accounts folder inside it (itself when none is found), and
// anything else as it is. Existence is not checked.
std::filesystem::path resolve_replay_directory(const std::filesystem::path& path);

// Extension of the last component is "StormReplay" / "StormSave" in any ASCII
// letter case.
bool is_replay_file(const std::filesystem::path& path);
bool is_save_file(const std::filesystem::path& path);

// The last component as text (invalid UTF-8 replaced); empty when there is
// none. A trailing separator or "." does not hide the name before it.
std::string file_name_text(const std::filesystem::path& path);

// The next entry of a listing that is a directory (following links);
// unreadable entries and non-directories are passed over; none at the end.
std::optional<std::filesystem::path> subdir_paths_next(std::filesystem::directory_iterator& listing);

// Link-following tests; a path that cannot be examined is neither.
bool is_dir(const std::filesystem::path& path);
bool is_regular_file(const std::filesystem::path& path);

}  // namespace tarvex::watcher
