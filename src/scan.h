#pragma once
// Folder scans and account folders. So far: the toon-handle form and finding
// the account folder a replay belongs to.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::scan {

inline constexpr std::size_t TOON_HANDLE_MAX_BYTES = 32;

// Region digit 1 to 5, "Hero" exactly, realm and account digits, joined by
// "-"; at most 32 bytes.
bool looks_like_toon_handle(std::string_view text);

// The deepest path component (split at "/" and "\") that is a toon handle:
// for a replay inside an account folder, that folder's name.
std::optional<std::string> toon_handle_in_path(const std::filesystem::path& path);

}  // namespace tarvex::scan
