#pragma once
// The self-updater: installs a downloaded update package after checking its
// minisign signature against the configured public key. On Linux the package
// is the new program file itself; it replaces the running program's file
// atomically, so the file on disk is always either the old program whole or
// the new one whole.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "updater/manager.h"

namespace tarvex::updater {

// The configured public key (Base64 of a minisign public-key file).
std::string_view configured_public_key();

// Writes `bytes` to a temporary file beside `target` with the target's
// permissions, flushes it to disk, renames it over the target and flushes
// the folder. On failure the target is untouched and the temporary file gone.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> bytes);

class SelfUpdater {
 public:
  // `program`: the file to replace, normally the running program's.
  SelfUpdater(std::string public_key_base64, std::filesystem::path program);

  // Verifies the package's signature and, only when it holds, replaces the
  // program file with the package. The error text says what failed.
  std::expected<void, std::string> install(const PendingUpdate& update) const;

  const std::filesystem::path& program() const { return program_; }

 private:
  std::string public_key_;
  std::filesystem::path program_;
};

}  // namespace tarvex::updater
