#include "watcher/discovery.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "unicode.h"

namespace fs = std::filesystem;

namespace tarvex::watcher {

namespace {

constexpr std::string_view kGameFolder = "Heroes of the Storm";
constexpr std::string_view kAccountsFolder = "Accounts";

// user-dirs.dirs is a few lines; anything much larger is not one.
constexpr std::uintmax_t kUserDirsMaxBytes = 64 * 1024;

// Names compared as the game and Wine treat them: ASCII letters in either
// case; anything that is not valid UTF-8 never matches.
bool name_is(std::string_view name, std::string_view lower_case) {
  return unicode::is_valid_utf8(name) && unicode::ascii_lower(name) == lower_case;
}

// The last name of a path, looking past trailing separators and "." (so
// "a/Accounts/" and "a/Accounts/." both end in "Accounts"); none for a root,
// an empty path or one ending in "..".
std::optional<fs::path> last_name(const fs::path& path) {
  std::optional<fs::path> last;
  for (const auto& element : path) {
    const auto& text = element.native();
    if (text.empty() || text == ".") continue;
    if (text == ".." || element.has_root_directory()) {
      last.reset();
      continue;
    }
    last = element;
  }
  return last;
}

// The component-wise identity of a path: its elements without the empty ones
// that doubled or trailing separators leave behind.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& element : path)
    if (!element.native().empty()) out.push_back(element.native());
  return out;
}

struct CandidateList {
  std::vector<fs::path> paths;
  std::vector<std::vector<std::string>> keys;

  void add(fs::path p) {
    auto key = components(p);
    for (const auto& k : keys)
      if (k == key) return;
    keys.push_back(std::move(key));
    paths.push_back(std::move(p));
  }
};

// Calls `fn` with the full path of every entry of a folder, in the order the
// file system lists them; a folder that cannot be listed has no entries.
template <class Fn>
void for_each_entry(const fs::path& dir, Fn&& fn) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    fn(it->path());
  }
}

bool has_extension(const fs::path& path, std::string_view lower_case) {
  auto name = last_name(path);
  if (!name) return false;
  const std::string& text = name->native();
  auto dot = text.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(text).substr(dot + 1);
  return name_is(ext, lower_case);
}

std::optional<fs::path> home_from_environment() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // No HOME: the password database still knows the user's home.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs. The file's only forms are
// "$HOME/relative" and "/absolute", quoted, with backslash escapes; other
// lines are passed over and a later line overrides an earlier one.
std::optional<fs::path> documents_from_user_dirs(const fs::path& file, const std::optional<fs::path>& home) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;  // a FIFO would block the read
  auto size = fs::file_size(file, ec);
  if (ec || size > kUserDirsMaxBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;

  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
  std::optional<fs::path> result;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    auto skip_blanks = [&rest] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skip_blanks();
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    skip_blanks();
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks();
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);

    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '\\' && i + 1 < rest.size()) {
        value.push_back(rest[++i]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value.push_back(c);
      }
    }
    if (!closed) continue;

    constexpr std::string_view kHome = "$HOME";
    std::string_view v(value);
    if (v.starts_with(kHome) && (v.size() == kHome.size() || v[kHome.size()] == '/')) {
      if (!home) continue;
      v.remove_prefix(kHome.size());
      while (v.starts_with('/')) v.remove_prefix(1);
      result = v.empty() ? *home : *home / fs::path(std::string(v));
    } else if (v.starts_with('/')) {
      result = fs::path(std::string(v));
    }
  }
  return result;
}

}  // namespace

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

DiscoveryPlaces discovery_places_from_environment() {
  DiscoveryPlaces places;
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) places.wine_prefix = fs::path(prefix);
  places.home = home_from_environment();

  std::optional<fs::path> config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    config = fs::path(xdg);
  else if (places.home)
    config = *places.home / ".config";
  if (config) places.documents = documents_from_user_dirs(*config / "user-dirs.dirs", places.home);
  return places;
}

std::optional<fs::path> discover_replay_directory() {
  return discover_replay_directory(discovery_places_from_environment());
}

std::optional<fs::path> discover_replay_directory(const DiscoveryPlaces& places) {
  if (places.wine_prefix && !places.wine_prefix->empty()) {
    if (auto found = find_accounts_in_prefixes({*places.wine_prefix})) return found;
  }

  std::optional<fs::path> fallback;
  if (const auto& base = places.documents ? places.documents : places.home) {
    fallback = *base / kGameFolder / kAccountsFolder;
    if (is_dir(*fallback)) return fallback;
  }

  if (!places.home) return fallback;
  const fs::path& home = *places.home;

  CandidateList candidates;
  // Fixed prefixes of the usual installers and of plain Wine, listed whether
  // or not they exist: a missing one simply has no users folder.
  candidates.add(home / "Games" / "battlenet");
  candidates.add(home / "Games" / "heroes-of-the-storm");
  candidates.add(home / ".wine");

  // Folders whose every subfolder is a prefix (Lutris, Heroic, Faugus,
  // winetricks-style collections, Bottles native and Flatpak).
  for (const char* parent : {"Games", "Games/Heroic/Prefixes/default", "Games/Heroic/Prefixes", "Faugus",
                             ".local/share/wineprefixes", ".var/app/com.usebottles.bottles/data/bottles/bottles",
                             ".local/share/bottles/bottles"}) {
    for_each_entry(home / parent, [&](const fs::path& entry) {
      if (is_dir(entry)) candidates.add(entry);
    });
  }

  // Steam keeps one folder per game under compatdata; Proton's prefix is its
  // "pfx" folder.
  for (const char* compatdata : {".local/share/Steam/steamapps/compatdata", ".steam/steam/steamapps/compatdata",
                                 ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata",
                                 "snap/steam/common/.local/share/Steam/steamapps/compatdata"}) {
    for_each_entry(home / compatdata, [&](const fs::path& entry) {
      fs::path pfx = entry / "pfx";
      if (is_dir(pfx)) candidates.add(std::move(pfx));
    });
  }

  if (auto found = find_accounts_in_prefixes(candidates.paths)) return found;
  return fallback;
}

std::optional<fs::path> find_accounts_in_prefixes(const std::vector<fs::path>& prefixes) {
  std::optional<fs::path> public_fallback;
  for (const auto& prefix : prefixes) {
    for (const fs::path& users : {prefix / "drive_c" / "users", prefix / "pfx" / "drive_c" / "users"}) {
      std::optional<fs::path> named;
      for_each_entry(users, [&](const fs::path& user) {
        if (named || !is_dir(user)) return;
        fs::path accounts = user / "Documents" / kGameFolder / kAccountsFolder;
        if (!is_dir(accounts)) return;
        if (name_is(user.filename().native(), "public")) {
          if (!public_fallback) public_fallback = std::move(accounts);
          return;
        }
        named = std::move(accounts);
      });
      if (named) return named;
    }
  }
  return public_fallback;
}

fs::path resolve_replay_directory(const fs::path& path) {
  if (auto name = last_name(path); name && name_is(name->native(), "accounts")) return path;
  if (is_dir(path / "drive_c") || is_dir(path / "pfx" / "drive_c"))
    return find_accounts_in_prefixes({path}).value_or(path);
  return path;
}

bool is_replay_file(const fs::path& path) { return has_extension(path, "stormreplay"); }

bool is_save_file(const fs::path& path) { return has_extension(path, "stormsave"); }

std::string file_name_text(const fs::path& path) {
  auto name = last_name(path);
  return name ? unicode::to_valid_utf8(name->native()) : std::string();
}

std::optional<fs::path> subdir_paths_next(fs::directory_iterator& listing) {
  std::error_code ec;
  while (listing != fs::directory_iterator()) {
    fs::path entry = listing->path();
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    if (is_dir(entry)) return entry;
  }
  return std::nullopt;
}

}  // namespace tarvex::watcher
