#include "watcher/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace tarvex::watcher {

namespace fs = std::filesystem;

namespace {

class Walker {
 public:
  explicit Walker(const FolderWalk& walk) : walk_(walk) {}

  // Lists the open folder `fd`, which it takes over; its entries lie
  // `depth` levels below the start.
  void list(int fd, const fs::path& path, std::size_t depth) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
      ::close(fd);
      return;
    }
    const int dfd = ::dirfd(dir.get());
    while (!stopped_) {
      // The end of the listing, or an error in it: the rest of this folder
      // is passed over, not the rest of the walk.
      const dirent* e = ::readdir(dir.get());
      if (!e) return;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (++items_ > walk_.max_items) {
        stopped_ = true;
        return;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (depth >= walk_.max_depth || (walk_.enter && !walk_.enter(name))) continue;
        // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
        int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) list(sub, path / e->d_name, depth + 1);
      } else if (type == DT_REG && walk_.file) {
        walk_.file(dfd, e->d_name, path / e->d_name);
      }
    }
  }

 private:
  const FolderWalk& walk_;
  std::size_t items_ = 0;
  bool stopped_ = false;
};

}  // namespace

void walk_folder(const fs::path& folder, const FolderWalk& walk) {
  if (walk.max_depth == 0) return;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walker(walk).list(fd, folder, 1);
}

}  // namespace tarvex::watcher
