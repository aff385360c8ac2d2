/*
 * Reads small regular files with a hard size bound, and lists the numeric process folders under a
 * /proc-like root. read_small_file opens without following links and without blocking on FIFOs,
 * then checks the open descriptor with fstat. It reads into a buffer that grows by doubling but
 * never past one byte over the limit, so filling that extra byte is what shows a file is too big.
 * for_each_process passes each all-digit name to the visitor until the visitor asks to stop.
 */
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tarvex::platform {

namespace {

// Owns the descriptor and closes it on every return, error returns included.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::expected<SmallFile, std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                      Oversize oversize) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

  auto too_large = [&] { return fmt::format("file is larger than {} bytes", max_bytes); };
  // /proc files report size 0, so the size is only a hint for the buffer and
  // the limit is enforced on what is actually read.
  auto announced = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (announced > max_bytes && oversize == Oversize::Fail) return std::unexpected(too_large());

  SmallFile out;
  std::size_t want = announced > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(announced, max_bytes)) : 4096;
  // The extra byte tells "exactly max_bytes" apart from "more". For example, with max 10 and a
  // 10-byte file, the read returns 10 into 11 slots, the next read returns 0, and nothing is
  // flagged.
  out.bytes.resize(want + 1);
  std::size_t have = 0;
  for (;;) {
    // A full buffer doubles up to max_bytes+1. For example, with a size-0 /proc file and a max of
    // 10000, it grows 4097, 8194, 10001; once that is full, have is over the limit and the loop
    // stops.
    if (have == out.bytes.size()) {
      if (have > max_bytes) break;
      out.bytes.resize(std::min(out.bytes.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(f.fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > max_bytes) break;
  }
  // KeepHead trims to exactly max_bytes and flags truncation; Fail drops what was read.
  if (have > max_bytes) {
    if (oversize == Oversize::Fail) return std::unexpected(too_large());
    have = max_bytes;
    out.truncated = true;
  }
  out.bytes.resize(have);
  return out;
}

bool for_each_process(const std::filesystem::path& proc_root,
                      const std::function<bool(std::string_view pid)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), &::closedir);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name.empty()) continue;
    // Only names made wholly of '0'-'9' count, so ".", ".." and names such as "self" are skipped.
    bool digits = true;
    for (char c : name)
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
    if (!digits) continue;
    if (visit(name)) return true;
  }
  return false;
}

}  // namespace tarvex::platform
