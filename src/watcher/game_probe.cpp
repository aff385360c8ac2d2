#include "watcher/game_probe.h"

#include <string>

#include "platform/proc.h"
#include "unicode.h"

namespace tarvex::watcher {

namespace {

bool boundary_before(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '/' || c == '=' || c == '\\';
}
bool boundary_after(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\''; }

}  // namespace

bool argument_names_game(std::string_view arg) {
  for (std::string_view exe : GAME_EXECUTABLES) {
    // An occurrence that fails the boundary test does not end the search.
    for (std::size_t at = arg.find(exe); at != std::string_view::npos; at = arg.find(exe, at + 1)) {
      bool before = at == 0 || boundary_before(arg[at - 1]);
      std::size_t end = at + exe.size();
      bool after = end == arg.size() || boundary_after(arg[end]);
      if (before && after) return true;
    }
  }
  return false;
}

bool cmdline_names_game(std::span<const std::uint8_t> cmdline) {
  std::string_view all(reinterpret_cast<const char*>(cmdline.data()), cmdline.size());
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t nul = all.find('\0', start);
    std::size_t end = nul == std::string_view::npos ? all.size() : nul;
    if (end > start) {
      // Only ASCII letters are folded, so invalid UTF-8 needs no repair to
      // be matched: no byte of a replaced sequence is a boundary character.
      std::string lowered = unicode::ascii_lower(all.substr(start, end - start));
      if (argument_names_game(lowered)) return true;
    }
    start = end + 1;
  }
  return false;
}

bool is_game_running_in(const std::filesystem::path& proc_root) {
  return platform::for_each_process(proc_root, [&](std::string_view pid) {
    auto file = platform::read_small_file(proc_root / pid / "cmdline", platform::CMDLINE_MAX_BYTES,
                                          platform::Oversize::KeepHead);
    return file && !file->bytes.empty() && cmdline_names_game(file->bytes);
  });
}

bool is_game_running() { return is_game_running_in("/proc"); }

}  // namespace tarvex::watcher
