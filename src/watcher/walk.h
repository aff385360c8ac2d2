#pragma once
// The walk below a watcher folder, shared by the save listing and the lobby
// file search: links are not followed (the start folder is, when it is one),
// entries are listed down to `max_depth` levels below the start, and a
// folder that cannot be opened or listed, or an entry gone before it could
// be examined, is passed over while the walk goes on with the rest.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

namespace tarvex::watcher {

struct FolderWalk {
  std::size_t max_depth = 1;
  // Entries looked at, failed ones included; the walk ends after this many.
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
  // A folder whose name this refuses is not entered; empty enters all.
  std::function<bool(std::string_view name)> enter;
  // Each regular file (not a link), with its folder's descriptor and its
  // name there, for a metadata read that cannot follow a swapped-in link.
  std::function<void(int dir_fd, const char* name, const std::filesystem::path& path)> file;
};

void walk_folder(const std::filesystem::path& folder, const FolderWalk& walk);

}  // namespace tarvex::watcher
