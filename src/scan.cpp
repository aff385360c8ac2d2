#include "scan.h"

#include <vector>

#include "unicode.h"

namespace tarvex::scan {

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

bool looks_like_toon_handle(std::string_view t) {
  if (t.size() > TOON_HANDLE_MAX_BYTES) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts.size() == 4 && parts[0].size() == 1 && parts[0][0] >= '1' && parts[0][0] <= '5' &&
         parts[1] == "Hero" && all_digits(parts[2]) && all_digits(parts[3]);
}

std::optional<std::string> toon_handle_in_path(const std::filesystem::path& path) {
  std::string text = unicode::to_valid_utf8(path.native());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t sep = text.find_last_of("/\\", end - 1);
    std::size_t begin = sep == std::string::npos ? 0 : sep + 1;
    std::string_view part(text.data() + begin, end - begin);
    if (!part.empty() && looks_like_toon_handle(part)) return std::string(part);
    if (sep == std::string::npos) break;
    end = sep;
  }
  return std::nullopt;
}

}  // namespace tarvex::scan
