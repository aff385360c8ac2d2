#pragma once
// Reading a file that lies in a folder someone else controls (the game's
// replay and account folders, its temporary folder): the path is opened once,
// without following a final link and without waiting on a FIFO or device,
// and everything after that works on the descriptor: its type, its length,
// its bytes. Only regular files are read, and never more than the length the
// descriptor reported, so a file that grows while it is read, a link swapped
// in after a folder walk, /dev/zero or a pipe cannot hold a thread or fill
// memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarvex::platform {

// Lobby and save files are small; anything past this is not one.
inline constexpr std::uint64_t SMALL_FILE_CAP = 16u * 1024 * 1024;

struct FileReadError {
  enum class Kind : std::uint8_t {
    Open,        // open() failed (missing, a link, no permission, ...) or a folder (EISDIR)
    NotRegular,  // a FIFO, device or socket
    TooLarge,    // longer than the caller's cap
    Read,        // read() failed
  };
  Kind kind = Kind::Open;
  int error = 0;           // errno for Open and Read
  std::uint64_t size = 0;  // the descriptor's length for TooLarge

  // The system's text for Open and Read; a short phrase otherwise.
  std::string message() const;
};

class BoundedFile {
 public:
  // O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, then fstat: anything but
  // a regular file is refused before a byte is read.
  static std::expected<BoundedFile, FileReadError> open(const std::filesystem::path& path);

  BoundedFile(BoundedFile&& o) noexcept;
  BoundedFile& operator=(BoundedFile&& o) noexcept;
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;
  ~BoundedFile();

  // The length and modification time the descriptor reported at open.
  std::uint64_t size() const { return size_; }
  // Milliseconds since the Unix epoch; 0 before the epoch.
  std::int64_t modified_ms() const { return modified_ms_; }

  // The first size() bytes (fewer when the file shrank meanwhile); refused
  // with TooLarge when size() is above `cap`.
  std::expected<std::vector<std::uint8_t>, FileReadError> read_all(std::uint64_t cap);
  // Hands the first size() bytes to `sink` in chunks of at most `chunk`
  // bytes, holding only one chunk at a time.
  std::expected<std::uint64_t, FileReadError> stream(std::size_t chunk,
                                                     const std::function<void(std::span<const std::uint8_t>)>& sink);

 private:
  BoundedFile(int fd, std::uint64_t size, std::int64_t modified_ms) : fd_(fd), size_(size), modified_ms_(modified_ms) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t modified_ms_ = 0;
};

// open() and read_all(cap) in one step.
std::expected<std::vector<std::uint8_t>, FileReadError> read_bounded_file(const std::filesystem::path& path,
                                                                          std::uint64_t cap);

}  // namespace tarvex::platform
