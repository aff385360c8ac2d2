/*
 * Installs a downloaded update over the program file: install decodes the configured key, turns
 * away a key of all zero bytes, verifies the package signature, and only then hands the bytes to
 * replace_file_atomically, which writes a temporary file beside the target, flushes it and renames
 * it over the target.
 */
#include "updater/self_updater.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging.h"
#include "updater/minisign.h"

namespace tarvex::updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Loops because write may take only part of the buffer, and retries a call interrupted by a
// signal.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view configured_public_key() { return TARVEX_UPDATE_PUBKEY; }

std::expected<void, std::string> replace_file_atomically(const fs::path& target_in, std::span<const std::uint8_t> bytes) {
  // A link is followed: the program it names is the one to replace.
  std::error_code ec;
  // Fails when the target does not exist, before any temporary file is created.
  fs::path target = fs::canonical(target_in, ec);
  if (ec) return std::unexpected(fmt::format("Cannot find the program to update at {}: {}", target_in.string(), ec.message()));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Cannot read {}: {}", target.string(), errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", target.string()));

  // Beside the target, so that the rename stays within one file system.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp fills in the XXXXXX in place and opens the file; O_CLOEXEC keeps the descriptor out
  // of any program started by exec.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        fmt::format("Cannot write the update beside {}: {}", target.string(), errno_text(errno)));
  const fs::path temp = tmpl;
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    // errno is saved first because close and unlink may overwrite it; the temporary file is
    // removed on every failure.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, temp.string(), errno_text(err)));
  };
  if (!write_all(fd, bytes)) return fail("Cannot write the update to");
  // The target's permission bits, set-id bits included, are copied so the new program keeps its
  // mode.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("Cannot set the permissions of");
  // Flushing before the rename means the target name never points at a partly written file.
  if (::fsync(fd) != 0) return fail("Cannot flush");
  int closing = fd;
  // fd is cleared before close so that fail does not close it a second time.
  fd = -1;
  if (::close(closing) != 0) return fail("Cannot close");
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("Cannot replace {}: {}", target.string(), errno_text(err)));
  }
  // The new name must survive a crash too; the file itself is already whole.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failing folder flush is only logged; the new file is already in place and the call still
  // succeeds.
  if (dir < 0 || ::fsync(dir) != 0)
    TLOG_WARN("updater", "Could not flush the folder of {}: {}", target.string(), errno_text(errno));
  if (dir >= 0) ::close(dir);
  return {};
}

SelfUpdater::SelfUpdater(std::string public_key_base64, fs::path program)
    : public_key_(std::move(public_key_base64)), program_(std::move(program)) {}

std::expected<void, std::string> SelfUpdater::install(const PendingUpdate& update) const {
  // The key is decoded on every install, so a malformed configured key fails each install with its
  // decode error.
  auto key = minisign::decode_configured_key(public_key_);
  if (!key) return std::unexpected(key.error());
  if (std::all_of(key->key.begin(), key->key.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(std::string(
        "The update public key is the built-in placeholder; this build cannot install updates"));
  // Nothing is written before the package is known to be the signed one.
  auto verified = minisign::verify(*key, update.signature, update.package);
  if (!verified) return std::unexpected(verified.error());
  TLOG_INFO("updater", "Update v{} verified (trusted comment: {})", update.version, *verified);
  return replace_file_atomically(program_, update.package);
}

}  // namespace tarvex::updater
