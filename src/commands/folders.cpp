#include "commands/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "scan.h"
#include "settings.h"
#include "unicode.h"
#include "watcher/discovery.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return unicode::to_valid_utf8(p.native()); }

// The folder that will really be watched for a configured text: the same
// resolution the settings apply (a Wine prefix becomes its accounts folder).
fs::path resolve_folder(const std::string& trimmed) {
  Settings s;
  s.replay_directory = trimmed;
  return effective_replay_directory(s).value_or(fs::path(trimmed));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

std::uint64_t count_replay_files(const fs::path& folder, const CountLimits& limits) {
  // The scan's own walk: an entry that cannot be read (a folder that will not
  // open, one removed meanwhile) is passed over and the walk goes on with the
  // rest, so the count is what the scan will find.
  scan::WalkOptions options;
  options.max_depth = static_cast<std::size_t>(std::max(limits.max_depth, 0));
  options.max_items = limits.max_entries + 1;  // the folder itself is the walk's first item
  std::uint64_t found = 0;
  if (limits.max_replays == 0) return 0;
  scan::walk_tree(folder, options, [&](const scan::WalkItem& item) {
    if (item.kind == scan::WalkItem::Kind::Regular && watcher::is_replay_file(item.path)) ++found;
    return found < limits.max_replays;
  });
  return found;
}

DirectoryValidation validate_directory_blocking(const std::string& trimmed, const CountLimits& limits) {
  auto refuse = [](std::string message) { return DirectoryValidation{false, std::move(message), 0, std::nullopt}; };
  if (trimmed.empty()) return refuse("Enter a folder");
  const fs::path given(trimmed);
  std::error_code ec;
  auto st = fs::status(given, ec);
  if (ec || !fs::exists(st)) return refuse("Folder does not exist");
  if (!fs::is_directory(st)) return refuse("Not a folder");
  if (scan::is_filesystem_root(given)) return refuse("Cannot use a filesystem root directory as the replay folder");

  DirectoryValidation out{true, std::nullopt, 0, std::nullopt};
  fs::path resolved = resolve_folder(trimmed);
  fs::path counted = given;
  if (!same_components(resolved, given)) {
    out.resolved_path = display(resolved);
    counted = resolved;
  }
  out.replays_found = count_replay_files(counted, limits);
  if (out.replays_found == 0) out.message = "No .StormReplay files found yet. New replays will still be picked up.";
  return out;
}

rt::Task<Outcome> validate_directory(Context ctx, PathArg arg) {
  std::string trimmed = unicode::trim(arg.path);
  try {
    auto job = rt::run_blocking(ctx.blocking(), [trimmed] { return validate_directory_blocking(trimmed); });
    DirectoryValidation v = co_await std::move(job);
    co_return to_json(v);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("Folder check failed: {}", e.what()));
  }
}

std::expected<void, std::string> open_folder(platform::Shell& shell, const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", display(folder), ec.message()));
  // What the file manager will get must be a directory now, not whatever a
  // link pointed to when the folder was chosen.
  int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR || err == ELOOP) return std::unexpected(fmt::format("{} is not a folder", display(real)));
    return std::unexpected(fmt::format("{}: {}", display(real), std::strerror(err)));
  }
  struct stat sb {};
  bool directory = ::fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
  ::close(fd);
  if (!directory) return std::unexpected(fmt::format("{} is not a folder", display(real)));
  return shell.open_path(real);
}

Outcome open_replay_folder(const Context& ctx, NoArgs) {
  auto settings = ctx.settings();
  if (!settings) return std::unexpected("Settings are not loaded");
  auto folder = effective_replay_directory(settings->get());
  if (!folder) return std::unexpected("No replay directory configured");
  if (!is_dir(*folder)) return std::unexpected(fmt::format("Replay folder does not exist: {}", display(*folder)));

  // accounts folder / account / toon handle / Replays / Multiplayer: open the
  // one account's Multiplayer folder when there is exactly one.
  fs::path chosen = *folder;
  std::optional<fs::path> candidate;
  bool several = false;
  std::error_code ec;
  for (fs::directory_iterator outer(*folder, ec), end; !ec && outer != end && !several; outer.increment(ec)) {
    if (!is_dir(outer->path())) continue;
    std::error_code inner_ec;
    for (fs::directory_iterator inner(outer->path(), inner_ec); !inner_ec && inner != end; inner.increment(inner_ec)) {
      fs::path multiplayer = inner->path() / "Replays" / "Multiplayer";
      if (!is_dir(multiplayer)) continue;
      if (candidate) {
        several = true;
        break;
      }
      candidate = multiplayer;
    }
  }
  if (candidate && !several) chosen = *candidate;

  if (auto opened = open_folder(*ctx.shell, chosen); !opened)
    return std::unexpected(fmt::format("Could not open replay folder: {}", opened.error()));
  return json::Value(nullptr);
}

Outcome open_logs_folder(const Context& ctx, NoArgs) {
  // Without a data directory the logs live in the program's private
  // temporary folder (per user, 0700), never in a shared one another user
  // could create first.
  auto base = platform::resolve_app_data_dir_or_fallback(*ctx.shell);
  if (!base) return std::unexpected(fmt::format("Could not create logs folder: {}", base.error()));
  fs::path logs = *base / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return std::unexpected(fmt::format("Could not create logs folder: {}", ec.message()));
  if (auto opened = open_folder(*ctx.shell, logs); !opened)
    return std::unexpected(fmt::format("Could not open logs folder: {}", opened.error()));
  return json::Value(nullptr);
}

}  // namespace tarvex::commands
