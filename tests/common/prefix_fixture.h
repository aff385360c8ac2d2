#pragma once
// A throw-away home folder laid out the way the game's launchers lay out
// their Wine prefixes, for tests that find, scan or watch replay folders.
//
//   test_support::FakeHome home;                       // HOME points here now
//   auto wine = home.add_prefix(Launcher::Wine);       // ~/.wine, user "player"
//   auto acct = home.add_account(wine.accounts, "1-Hero-1-200999");
//   home.add_replay(acct, "SilverCity1_85267.StormReplay");
//
// While a FakeHome lives, HOME names its home folder and WINEPREFIX and
// XDG_CONFIG_HOME are unset; all three are restored when it ends. Prefixes
// hold what discovery looks at: drive_c/users/<user>/Documents/Heroes of the
// Storm/Accounts, next to the users/Public folder every Wine prefix has.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/test_support.h"
#include "json/json.h"

namespace tarvex::test_support {

// Where a launcher keeps a prefix. Kinds that keep several take the entry's
// name from PrefixOptions::name.
enum class Launcher {
  Wine,            // ~/.wine
  Battlenet,       // ~/Games/battlenet
  HeroesGames,     // ~/Games/heroes-of-the-storm
  Games,           // ~/Games/<name> (any other game-manager prefix)
  HeroicDefault,   // ~/Games/Heroic/Prefixes/default/<name>
  HeroicNamed,     // ~/Games/Heroic/Prefixes/<name>
  Faugus,          // ~/Faugus/<name>
  WinePrefixes,    // ~/.local/share/wineprefixes/<name>
  BottlesFlatpak,  // ~/.var/app/com.usebottles.bottles/data/bottles/bottles/<name>
  BottlesNative,   // ~/.local/share/bottles/bottles/<name>
  SteamNative,     // ~/.local/share/Steam/steamapps/compatdata/<name>/pfx
  SteamDotSteam,   // ~/.steam/steam/steamapps/compatdata/<name>/pfx
  SteamFlatpak,    // ~/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/<name>/pfx
  SteamSnap,       // ~/snap/steam/common/.local/share/Steam/steamapps/compatdata/<name>/pfx
  Elsewhere,       // <scratch>/prefixes/<name>: in no searched place (WINEPREFIX, a picked folder)
};

inline constexpr Launcher kAllLaunchers[] = {
    Launcher::Wine,          Launcher::Battlenet,     Launcher::HeroesGames,    Launcher::Games,
    Launcher::HeroicDefault, Launcher::HeroicNamed,   Launcher::Faugus,         Launcher::WinePrefixes,
    Launcher::BottlesFlatpak, Launcher::BottlesNative, Launcher::SteamNative,   Launcher::SteamDotSteam,
    Launcher::SteamFlatpak,  Launcher::SteamSnap,     Launcher::Elsewhere};

inline bool is_steam(Launcher k) {
  return k == Launcher::SteamNative || k == Launcher::SteamDotSteam || k == Launcher::SteamFlatpak ||
         k == Launcher::SteamSnap;
}

inline const char* launcher_name(Launcher k) {
  switch (k) {
    case Launcher::Wine: return "Wine";
    case Launcher::Battlenet: return "Battlenet";
    case Launcher::HeroesGames: return "HeroesGames";
    case Launcher::Games: return "Games";
    case Launcher::HeroicDefault: return "HeroicDefault";
    case Launcher::HeroicNamed: return "HeroicNamed";
    case Launcher::Faugus: return "Faugus";
    case Launcher::WinePrefixes: return "WinePrefixes";
    case Launcher::BottlesFlatpak: return "BottlesFlatpak";
    case Launcher::BottlesNative: return "BottlesNative";
    case Launcher::SteamNative: return "SteamNative";
    case Launcher::SteamDotSteam: return "SteamDotSteam";
    case Launcher::SteamFlatpak: return "SteamFlatpak";
    case Launcher::SteamSnap: return "SteamSnap";
    case Launcher::Elsewhere: return "Elsewhere";
  }
  return "?";
}
inline void PrintTo(Launcher k, std::ostream* os) { *os << launcher_name(k); }

// Chained: PrefixOptions().user("Public").no_accounts().
struct PrefixOptions {
  // The entry for launchers that keep several prefixes; empty picks a
  // plausible one ("Heroes of the Storm", or a Steam app id).
  std::string entry;
  // The Windows user that owns the game folder; empty picks "steamuser" for
  // Steam and "player" otherwise. "Public" or "public" makes it the shared one.
  std::string windows_user;
  // Make Documents/Heroes of the Storm/Accounts for that user (false: a
  // prefix where the game never ran).
  bool accounts = true;
  // Steam only: false lays drive_c straight into compatdata/<id> with no
  // "pfx" folder, a layout discovery must not take for a prefix.
  bool pfx = true;

  PrefixOptions& name(std::string v) { entry = std::move(v); return *this; }
  PrefixOptions& user(std::string v) { windows_user = std::move(v); return *this; }
  PrefixOptions& no_accounts() { accounts = false; return *this; }
  PrefixOptions& no_pfx() { pfx = false; return *this; }
};

struct Prefix {
  std::filesystem::path root;      // holds drive_c (for Steam: compatdata/<id>/pfx)
  std::filesystem::path picked;    // what a user would pick: compatdata/<id> for Steam, else root
  std::filesystem::path user_dir;  // drive_c/users/<user>
  std::filesystem::path accounts;  // the user's accounts folder (made only when asked)
};

// An account folder as the game makes it:
// Accounts/<account number>/<toon handle>, replays in Replays/Multiplayer.
struct Account {
  std::string toon;
  std::filesystem::path dir;
  std::filesystem::path replays;
};

class FakeHome {
 public:
  FakeHome()
      : root_("tarvex-home"),
        home_(root_.path() / "home" / "player"),
        scratch_(root_.path() / "scratch"),
        env_home_(std::make_unique<EnvGuard>("HOME", home_.c_str())),
        env_prefix_(std::make_unique<EnvGuard>("WINEPREFIX", nullptr)),
        env_config_(std::make_unique<EnvGuard>("XDG_CONFIG_HOME", nullptr)) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(scratch_);
  }
  FakeHome(const FakeHome&) = delete;
  FakeHome& operator=(const FakeHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // A folder outside the home, for prefixes and link targets nothing searches.
  const std::filesystem::path& scratch() const { return scratch_; }

  // Where a prefix of this kind goes; nothing is created.
  Prefix prefix_at(Launcher kind, const PrefixOptions& o = {}) const {
    const std::string name = !o.entry.empty() ? o.entry : is_steam(kind) ? "2357570" : "Heroes of the Storm";
    const std::string user = !o.windows_user.empty() ? o.windows_user : is_steam(kind) ? "steamuser" : "player";
    std::filesystem::path root;
    switch (kind) {
      case Launcher::Wine: root = home_ / ".wine"; break;
      case Launcher::Battlenet: root = home_ / "Games" / "battlenet"; break;
      case Launcher::HeroesGames: root = home_ / "Games" / "heroes-of-the-storm"; break;
      case Launcher::Games: root = home_ / "Games" / name; break;
      case Launcher::HeroicDefault: root = home_ / "Games" / "Heroic" / "Prefixes" / "default" / name; break;
      case Launcher::HeroicNamed: root = home_ / "Games" / "Heroic" / "Prefixes" / name; break;
      case Launcher::Faugus: root = home_ / "Faugus" / name; break;
      case Launcher::WinePrefixes: root = home_ / ".local/share/wineprefixes" / name; break;
      case Launcher::BottlesFlatpak: root = home_ / ".var/app/com.usebottles.bottles/data/bottles/bottles" / name; break;
      case Launcher::BottlesNative: root = home_ / ".local/share/bottles/bottles" / name; break;
      case Launcher::SteamNative: root = home_ / ".local/share/Steam/steamapps/compatdata" / name; break;
      case Launcher::SteamDotSteam: root = home_ / ".steam/steam/steamapps/compatdata" / name; break;
      case Launcher::SteamFlatpak:
        root = home_ / ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata" / name;
        break;
      case Launcher::SteamSnap: root = home_ / "snap/steam/common/.local/share/Steam/steamapps/compatdata" / name; break;
      case Launcher::Elsewhere: root = scratch_ / "prefixes" / name; break;
    }
    Prefix p;
    p.picked = root;
    p.root = (is_steam(kind) && o.pfx) ? root / "pfx" : root;
    p.user_dir = p.root / "drive_c" / "users" / user;
    p.accounts = accounts_of(p.user_dir);
    return p;
  }

  // Makes a prefix of this kind: its Public user and the chosen user, with
  // the accounts folder unless asked not to.
  Prefix add_prefix(Launcher kind, const PrefixOptions& o = {}) {
    Prefix p = prefix_at(kind, o);
    std::filesystem::create_directories(p.root / "drive_c" / "users" / "Public");
    std::filesystem::create_directories(p.root / "drive_c" / "windows");
    std::filesystem::create_directories(p.user_dir / "Documents");
    if (o.accounts) std::filesystem::create_directories(p.accounts);
    return p;
  }

  // One more Windows user in a prefix; returns its accounts folder.
  std::filesystem::path add_user(const Prefix& p, std::string_view user, bool accounts = true) {
    auto dir = p.root / "drive_c" / "users" / std::string(user);
    std::filesystem::create_directories(dir / "Documents");
    if (accounts) std::filesystem::create_directories(accounts_of(dir));
    return accounts_of(dir);
  }

  // Points WINEPREFIX at a folder (an empty text sets it empty).
  void set_wineprefix(const std::filesystem::path& prefix) { env_prefix_->set(prefix.string()); }

  // Names the documents folder in ~/.config/user-dirs.dirs as the desktop
  // does ("$HOME/<dir>", or the path itself when absolute) and, when asked,
  // makes the game's accounts folder in it. Returns that accounts folder.
  std::filesystem::path set_documents(const std::filesystem::path& dir = "Documents", bool accounts = true) {
    return set_documents_in(home_ / ".config", dir, accounts);
  }
  // The same, written under another configuration folder that
  // XDG_CONFIG_HOME then names.
  std::filesystem::path set_documents_via_xdg_config(const std::filesystem::path& config,
                                                     const std::filesystem::path& dir, bool accounts = true) {
    env_config_->set(config.string());
    return set_documents_in(config, dir, accounts);
  }

  // The accounts folder the game would use with no documents folder named.
  std::filesystem::path home_accounts() const { return home_ / "Heroes of the Storm" / "Accounts"; }

  static std::filesystem::path accounts_of(const std::filesystem::path& user_dir) {
    return user_dir / "Documents" / "Heroes of the Storm" / "Accounts";
  }

  // An account folder for a toon handle under an accounts folder.
  static Account add_account(const std::filesystem::path& accounts, std::string_view toon,
                             std::string_view account_number = "61244017") {
    Account a;
    a.toon = std::string(toon);
    a.dir = accounts / std::string(account_number) / a.toon;
    a.replays = a.dir / "Replays" / "Multiplayer";
    std::filesystem::create_directories(a.replays);
    return a;
  }

  // Copies one of the shared replays into the account's replay folder, under
  // its own name or `as`. A non-zero `variant` appends a few bytes after the
  // archive, which readers ignore: the copy hashes differently but is the
  // same match. Returns the copy's path.
  static std::filesystem::path add_replay(const Account& account, std::string_view replay, std::string_view as = {},
                                          std::uint32_t variant = 0) {
    return copy_replay(kReplayDir / std::string(replay), account.replays / std::string(as.empty() ? replay : as),
                       variant);
  }
  static std::filesystem::path copy_replay(const std::filesystem::path& from, const std::filesystem::path& to,
                                           std::uint32_t variant = 0) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    if (variant != 0) {
      std::ofstream out(to, std::ios::binary | std::ios::app);
      out << "\ntarvex-variant-" << variant << '\n';
    }
    // A replay the game wrote earlier, not one it is writing now: a scan
    // waits for files modified in the last few seconds to settle first.
    std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
    return to;
  }

  // The players' toon handles of a shared replay, from its reference facts,
  // in player order, AI and empty slots left out.
  static std::vector<std::string> replay_toons(std::string_view replay) {
    std::string stem = std::filesystem::path(std::string(replay)).stem().string();
    auto facts = json::parse(read_text(kReplayDir / "facts" / (stem + ".json")));
    std::vector<std::string> out;
    if (!facts) return out;
    const json::Value* players = facts->find("players");
    if (!players || !players->is_array()) return out;
    for (const auto& p : players->as_array()) {
      const json::Value* toon = p.find("toon");
      if (toon && toon->is_string() && toon->as_string().find("-Hero-") != std::string::npos)
        out.push_back(toon->as_string());
    }
    return out;
  }
  // The first human player's handle: the account a test files the replay under.
  static std::string owner_toon(std::string_view replay) {
    auto toons = replay_toons(replay);
    return toons.empty() ? std::string() : toons.front();
  }

 private:
  std::filesystem::path set_documents_in(const std::filesystem::path& config, const std::filesystem::path& dir,
                                         bool accounts) {
    std::filesystem::path docs = dir.is_absolute() ? dir : home_ / dir;
    std::string value = dir.is_absolute() ? std::string() : "$HOME/";
    for (char c : dir.string()) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') value.push_back('\\');
      value.push_back(c);
    }
    std::filesystem::create_directories(config);
    std::ofstream out(config / "user-dirs.dirs", std::ios::trunc);
    out << "# This file is written by xdg-user-dirs-update\n"
           "# If you want to change or add directories, just edit the line you're\n"
           "# interested in. All local changes will be retained on the next run.\n"
           "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
           "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
           "# absolute path. No other format is supported.\n"
           "# \n"
           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
           "XDG_DOCUMENTS_DIR=\""
        << value
        << "\"\n"
           "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
           "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
    std::filesystem::create_directories(docs);
    auto acc = docs / "Heroes of the Storm" / "Accounts";
    if (accounts) std::filesystem::create_directories(acc);
    return acc;
  }

  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path scratch_;
  std::unique_ptr<EnvGuard> env_home_;
  std::unique_ptr<EnvGuard> env_prefix_;
  std::unique_ptr<EnvGuard> env_config_;
};

}  // namespace tarvex::test_support
