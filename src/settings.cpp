/*
 * Converts user settings between the command interface's JSON record, the keys of the settings
 * store and the snapshot that SettingsService publishes. Account selections go through
 * normalize_owner_toons both when read from the store and before each save. Replay folders are
 * found through one process-wide locator that is copied out under g_locator_mutex, so discovery
 * runs without the lock. An update saves the store, aligns launch at login and publishes the
 * record under update_mutex_, then restarts the lobby poller and emits the event after releasing
 * it.
 */
#include "settings.h"

#include <mutex>

#include "logging.h"
#include "platform/store.h"
#include "records.h"
#include "unicode.h"
#include "watcher/discovery.h"

namespace tarvex {

namespace fs = std::filesystem;
using json::Value;

// ---------------------------------------------------------------------------
// Record and JSON form
// ---------------------------------------------------------------------------

json::Result<Settings> Settings::from_json(const Value& v) {
  // Built on the first call and reused afterwards; C++ initialises a function-local static once,
  // even when first calls race.
  static const json::RecordReader<Settings> reader = [] {
    json::RecordReader<Settings> r("Settings");
    r.optional("replay_directory", &Settings::replay_directory)
        .required("launch_on_startup", &Settings::launch_on_startup)
        .required("desktop_notifications", &Settings::desktop_notifications)
        .required("run_in_background", &Settings::run_in_background)
        .defaulted("auto_open_lobby_scout", &Settings::auto_open_lobby_scout, true)
        .defaulted("lobby_scout_enabled", &Settings::lobby_scout_enabled)
        .defaulted("lobby_scout_notice_dismissed", &Settings::lobby_scout_notice_dismissed)
        .defaulted("upgraded_from_v03_lobby_scout", &Settings::upgraded_from_v03_lobby_scout)
        .optional("selected_owner_toons", &Settings::selected_owner_toons);
    return r;
  }();
  // The reader yields only the parsed string, so the NUL test looks at the raw JSON value again.
  // It runs only when the read succeeded with a folder, and a refusal replaces the whole record
  // with the error.
  auto s = reader.read(v);
  if (s && s->replay_directory) {
    if (const Value* folder = v.find("replay_directory"); folder)
      if (auto refused = nul_in_path_text(*folder)) return std::unexpected(std::move(*refused));
  }
  return s;
}

Value to_json(const Settings& s) {
  Value o = Value::object();
  o.add("replay_directory", Value(s.replay_directory));
  o.add("launch_on_startup", s.launch_on_startup);
  o.add("desktop_notifications", s.desktop_notifications);
  o.add("run_in_background", s.run_in_background);
  o.add("auto_open_lobby_scout", s.auto_open_lobby_scout);
  o.add("lobby_scout_enabled", s.lobby_scout_enabled);
  o.add("lobby_scout_notice_dismissed", s.lobby_scout_notice_dismissed);
  o.add("upgraded_from_v03_lobby_scout", s.upgraded_from_v03_lobby_scout);
  // Leaving the key out when there is no selection keeps none apart from an empty list, which is
  // written as [].
  if (s.selected_owner_toons) o.add("selected_owner_toons", Value(*s.selected_owner_toons));
  return o;
}

// ---------------------------------------------------------------------------
// Toon handles
// ---------------------------------------------------------------------------

namespace {
// An empty run fails, so "1-Hero--5" and "1-Hero-1-", which each split into four parts with one
// empty, are refused.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

bool looks_like_toon_handle(std::string_view text) {
  if (text.size() > 32) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at every dash: "1-Hero-1-12345" gives "1", "Hero", "1" and "12345". Text without a dash
  // gives one part, and a trailing dash adds an empty last part.
  for (;;) {
    auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Any other count fails, so "1-Hero-1-2-3" is refused even though each of its five parts would
  // pass.
  if (parts.size() != 4) return false;
  return parts[0].size() == 1 && parts[0][0] >= '1' && parts[0][0] <= '5' && parts[1] == "Hero" &&
         all_ascii_digits(parts[2]) && all_ascii_digits(parts[3]);
}

// Example: [" 1-Hero-1-5 ", "1-Hero-1-5", "2-hero-1-5"] becomes ["1-Hero-1-5"]. The first entry is
// kept trimmed, the second repeats it, and the third fails because "Hero" must match in case.
std::optional<std::vector<std::string>> normalize_owner_toons(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : *list) {
    std::string trimmed = unicode::trim(entry);
    if (!looks_like_toon_handle(trimmed)) continue;
    // The insert reports false when the lower-case key is already in the set, so a later repeat is
    // skipped and the first spelling wins.
    if (!seen.insert(unicode::ascii_lower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// `out` is not cleared, so several calls gather the entries of several lists into one set.
void owner_toon_set(const std::vector<std::string>& list, std::set<std::string>& out) {
  for (const auto& entry : list) {
    std::string trimmed = unicode::trim(entry);
    if (trimmed.empty()) continue;
    out.insert(unicode::ascii_lower(trimmed));
  }
}

// ---------------------------------------------------------------------------
// Replay folders
// ---------------------------------------------------------------------------

namespace {
std::mutex g_locator_mutex;
// Allocated once and never deleted, so the locator stays reachable during static destruction at
// exit. Reads and writes take g_locator_mutex first.
ReplayFolderLocator& locator() {
  static auto* l = new ReplayFolderLocator{system_replay_folder_locator()};
  return *l;
}
// Returns a copy taken under the mutex. Callers then run discover or resolve without the lock, and
// a concurrent set_replay_folder_locator cannot swap the functions mid-call.
ReplayFolderLocator current_locator() {
  std::lock_guard lock(g_locator_mutex);
  return locator();
}
}  // namespace

ReplayFolderLocator system_replay_folder_locator() {
  return {[] { return watcher::discover_replay_directory(); },
          [](const std::string& trimmed_folder) { return watcher::resolve_replay_directory(trimmed_folder); }};
}

void set_replay_folder_locator(ReplayFolderLocator l) {
  std::lock_guard lock(g_locator_mutex);
  locator() = std::move(l);
}

// A configured folder of only spaces trims to empty and falls through to discovery. With an empty
// resolve member, the trimmed text is used as the path.
std::optional<fs::path> effective_replay_directory(const Settings& settings) {
  auto l = current_locator();
  if (settings.replay_directory) {
    std::string trimmed = unicode::trim(*settings.replay_directory);
    if (!trimmed.empty()) return l.resolve ? l.resolve(trimmed) : fs::path(trimmed);
  }
  return l.discover ? l.discover() : std::nullopt;
}

std::optional<json::Error> nul_in_path_text(const Value& v) {
  // Null and other non-string values give none, so callers can test whatever value the key holds.
  if (!v.is_string() || v.as_string().find('\0') == std::string::npos) return std::nullopt;
  return json::invalid_value(v, "a path without NUL characters");
}

std::expected<std::string, std::string> default_replay_directory() {
  auto l = current_locator();
  auto found = l.discover ? l.discover() : std::nullopt;
  if (!found) return std::unexpected(std::string("Could not determine default replay directory"));
  // The native path form goes through to_valid_utf8, so the text returned is valid UTF-8 whatever
  // bytes the folder name holds.
  return unicode::to_valid_utf8(found->native());
}

// ---------------------------------------------------------------------------
// Service
// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kOlderVersionKeys[] = {"replay_directory", "launch_on_startup", "desktop_notifications",
                                                  "run_in_background", "auto_open_lobby_scout"};

// A missing key, or a value of another type such as the string "true", gives the fallback.
bool stored_bool(const platform::Store& store, std::string_view key, bool fallback) {
  auto v = store.get(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

// One non-string element discards the whole list, giving none rather than a partial selection.
std::optional<std::vector<std::string>> stored_string_list(const platform::Store& store, std::string_view key) {
  auto v = store.get(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

Settings read_store(platform::Store& store) {
  bool older = false;
  for (auto key : kOlderVersionKeys) older = older || store.has(key);
  // Example: a store holding only replay_directory and launch_on_startup migrates. One that also
  // has lobby_scout_enabled does not, and neither does a fresh store with no keys.
  bool migrate = older && !store.has("lobby_scout_enabled");

  Settings s;
  if (auto v = store.get("replay_directory"); v && v->is_string()) {
    // The folder would be used cut short at the NUL while the page shows the
    // whole text; no folder configured is the honest reading.
    if (nul_in_path_text(*v))
      TLOG_WARN("settings", "Ignoring the replay folder {} in {}: a path cannot hold a NUL character",
                debug_quoted(v->as_string()), SETTINGS_STORE_FILE);
    else
      s.replay_directory = v->as_string();
  }
  s.launch_on_startup = stored_bool(store, "launch_on_startup", false);
  s.desktop_notifications = stored_bool(store, "desktop_notifications", true);
  s.run_in_background = stored_bool(store, "run_in_background", true);
  s.auto_open_lobby_scout = stored_bool(store, "auto_open_lobby_scout", true);
  s.lobby_scout_enabled = stored_bool(store, "lobby_scout_enabled", false);
  s.lobby_scout_notice_dismissed = stored_bool(store, "lobby_scout_notice_dismissed", false);
  // Defaults to the migrate decision, so a store being migrated reads true before the key is
  // written below.
  s.upgraded_from_v03_lobby_scout = stored_bool(store, "upgraded_from_v03_lobby_scout", migrate);
  s.selected_owner_toons = normalize_owner_toons(stored_string_list(store, "selected_owner_toons"));

  if (migrate) {
    // Settings from before the lobby scout existed: it starts switched off,
    // and the front end offers it once.
    store.set("lobby_scout_enabled", false);
    store.set("upgraded_from_v03_lobby_scout", true);
    // A failed save leaves the key absent, so the next start migrates again.
    (void)store.save();
  }
  return s;
}

}  // namespace

SettingsService::SettingsService(SettingsHost host, Settings initial)
    : host_(std::move(host)), channel_(std::move(initial)) {}

// A store that cannot be opened still yields a service with the Settings defaults, so start-up
// continues.
std::shared_ptr<SettingsService> SettingsService::load(SettingsHost host) {
  Settings settings;
  auto store = platform::Store::open(host.app_data_dir / SETTINGS_STORE_FILE);
  if (!store) {
    TLOG_WARN("settings", "Could not open {}, using default settings: {}", SETTINGS_STORE_FILE, store.error());
  } else {
    settings = read_store(**store);
  }
  return std::make_shared<SettingsService>(std::move(host), std::move(settings));
}

std::expected<void, std::string> SettingsService::update(Settings settings) {
  // Normalised once, so the store, the channel and the emitted payload all carry the same cleaned
  // list.
  settings.selected_owner_toons = normalize_owner_toons(settings.selected_owner_toons);
  {
    // Held from the store open through channel_.send. When two updates race, snapshots are
    // therefore published in the order they were saved.
    std::lock_guard lock(update_mutex_);
    auto store = platform::Store::open(host_.app_data_dir / SETTINGS_STORE_FILE);
    // Returning here, or on a failed save below, leaves the channel, launch at login, the poller
    // and the front end untouched.
    if (!store) return std::unexpected(store.error());
    auto& st = **store;
    st.set("replay_directory", Value(settings.replay_directory));
    st.set("launch_on_startup", settings.launch_on_startup);
    st.set("desktop_notifications", settings.desktop_notifications);
    st.set("run_in_background", settings.run_in_background);
    st.set("auto_open_lobby_scout", settings.auto_open_lobby_scout);
    st.set("lobby_scout_enabled", settings.lobby_scout_enabled);
    st.set("lobby_scout_notice_dismissed", settings.lobby_scout_notice_dismissed);
    st.set("upgraded_from_v03_lobby_scout", settings.upgraded_from_v03_lobby_scout);
    st.set("selected_owner_toons", Value(settings.selected_owner_toons));
    if (auto saved = st.save(); !saved) return std::unexpected(saved.error());

    // A failed is_enabled query counts as a mismatch, so the change is attempted anyway. A failed
    // enable or disable is only logged, and the update still succeeds.
    if (auto& login = host_.launch_at_login) {
      auto enabled = login->is_enabled();
      if (!enabled || *enabled != settings.launch_on_startup) {
        auto changed = settings.launch_on_startup ? login->enable() : login->disable();
        if (changed) TLOG_INFO("settings", "Launch on startup {}", settings.launch_on_startup ? "enabled" : "disabled");
        else TLOG_WARN("settings", "Failed to update launch-on-startup: {}", changed.error());
      }
    }
    channel_.send(settings);
  }
  // Runs after the lock is released, so a slow hook does not hold up other updates.
  if (host_.restart_lobby_poller) host_.restart_lobby_poller();
  if (host_.emit) host_.emit("config-changed", to_json(settings));
  return {};
}

}  // namespace tarvex
