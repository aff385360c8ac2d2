/*
 * Reads a file through a single descriptor, so its type, length and bytes all come from the same
 * open file. open() uses O_NOFOLLOW and O_NONBLOCK, checks the type with fstat and records the
 * size and modification time. read_all() and stream() then read at explicit offsets with pread,
 * never past the recorded size, and stop early if the file shrank. BoundedFile owns the
 * descriptor: it is move-only, closes the descriptor on destruction, and a moved-from object holds
 * -1. Errors travel as FileReadError, whose message() turns the kind and errno into text.
 */
#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace tarvex::platform {

// Open and Read use the saved errno, falling back to EIO when none was recorded, so the text is
// never the one for errno 0.
std::string FileReadError::message() const {
  switch (kind) {
    case Kind::Open:
    case Kind::Read:
      return std::strerror(error != 0 ? error : EIO);
    case Kind::NotRegular:
      return "Not a regular file";
    case Kind::TooLarge:
      return "File is too large (" + std::to_string(size) + " bytes)";
  }
  // Reached only for a kind value outside the enumerators.
  return "File could not be read";
}

std::expected<BoundedFile, FileReadError> BoundedFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open() itself from waiting on a FIFO that has no writer; the type check below
  // then refuses such a file anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadError{FileReadError::Kind::Open, errno, 0});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(FileReadError{FileReadError::Kind::Open, err, 0});
  }
  // Folders are tested before the general type check so they get Open with EISDIR instead of
  // NotRegular.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{FileReadError::Kind::Open, EISDIR, 0});  // as read() would say
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0, 0});
  }
  // Converts the time to whole milliseconds. Example: tv_sec 5 and tv_nsec 2500000 give 5002 ms. A
  // time before the epoch is clamped to 0 on the next line.
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (st.st_mtim.tv_sec < 0) ms = 0;
  return BoundedFile(fd, static_cast<std::uint64_t>(st.st_size), ms);
}

// The source is left holding -1, so its destructor does not close the descriptor that is now owned
// here.
BoundedFile::BoundedFile(BoundedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(o.size_), modified_ms_(o.modified_ms_) {}

// Closes this object's old descriptor before taking the other's. The self-check stops a self-move
// from closing the descriptor it keeps.
BoundedFile& BoundedFile::operator=(BoundedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
    modified_ms_ = o.modified_ms_;
  }
  return *this;
}

BoundedFile::~BoundedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads up to `want` bytes at `offset` into `out`; 0 at the end of the file.
std::expected<std::size_t, FileReadError> read_some(int fd, std::uint8_t* out, std::size_t want, std::uint64_t offset) {
  for (;;) {
    // Reads at an explicit offset, so the file position is not involved. A short count is returned
    // as is, and the callers loop until done.
    ssize_t n = ::pread(fd, out, want, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted call read nothing and is simply retried.
    if (errno == EINTR) continue;
    return std::unexpected(FileReadError{FileReadError::Kind::Read, errno, 0});
  }
}

// A file that reports no length is still read once, into a byte that is
// thrown away: an empty file answers 0, a file that cannot be read (some
// kernel files report no length) answers with its error.
std::expected<void, FileReadError> probe_empty(int fd) {
  std::uint8_t scratch = 0;
  // Any byte that is read is dropped, so a file with a recorded length of zero is always returned
  // as empty; only a read error changes the result.
  auto n = read_some(fd, &scratch, 1, 0);
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadError> BoundedFile::read_all(std::uint64_t cap) {
  // The cap is checked against the size recorded at open, before any memory is allocated. Example:
  // with SMALL_FILE_CAP, a 20 MiB file is refused carrying size 20971520, and nothing is read.
  if (size_ > cap) return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0, size_});
  if (size_ == 0) {
    if (auto probed = probe_empty(fd_); !probed) return std::unexpected(probed.error());
    return std::vector<std::uint8_t>();
  }
  // The buffer is sized once from the recorded size, so a file that grew since open yields only
  // its first size() bytes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
  std::uint64_t got = 0;
  while (got < size_) {
    // Each pread asks for the rest of the file, starting at the count already read, so a short
    // read is continued where it stopped.
    auto n = read_some(fd_, bytes.data() + got, static_cast<std::size_t>(size_ - got), got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;  // shrank since fstat
    got += *n;
  }
  // Trims the buffer to what was actually read when the loop ended early on a shrunk file.
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// Returns the number of bytes handed to `sink`, which is below size() when the file shrank.
std::expected<std::uint64_t, FileReadError> BoundedFile::stream(
    std::size_t chunk, const std::function<void(std::span<const std::uint8_t>)>& sink) {
  if (size_ == 0) {
    if (auto probed = probe_empty(fd_); !probed) return std::unexpected(probed.error());
    return 0;
  }
  // Never bigger than the file, and not zero-filled: pread fills what is used.
  const std::size_t capacity =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, 1, std::max<std::size_t>(chunk, 1)));
  // With the clamp above, a chunk of 65536 and a 1000-byte file give a 1000-byte buffer, and a
  // chunk of 0 becomes 1 byte per read.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::uint64_t got = 0;
  while (got < size_) {
    // Never asks for more than the bytes still expected according to the recorded size.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - got));
    auto n = read_some(fd_, buffer.get(), want, got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // The span points into the reused buffer and is valid only during the call; the next read
    // overwrites it.
    sink(std::span<const std::uint8_t>(buffer.get(), *n));
    got += *n;
  }
  return got;
}

// The BoundedFile goes out of scope at the return, which closes its descriptor.
std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                                          std::uint64_t cap) {
  auto file = BoundedFile::open(path);
  if (!file) return std::unexpected(file.error());
  return file->read_all(cap);
}

}  // namespace tarvex::platform
