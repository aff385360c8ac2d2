#pragma once
// Reader for the MPQ archives that hold replays and save files, entirely in
// memory. Only the subset of the format that the game writes is supported.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quarn_replay/error.h"

namespace quarn_replay {

struct MpqHeader {
  std::uint32_t hash_table_offset = 0;
  std::uint32_t block_table_offset = 0;
  std::uint32_t hash_table_entries = 0;
  std::uint32_t block_table_entries = 0;
  std::uint32_t header_offset = 0;  // position of the archive header in the file
  std::uint16_t sector_size_shift = 0;
};

struct HashEntry {
  std::uint32_t name_hash_a = 0;
  std::uint32_t name_hash_b = 0;
  std::uint16_t locale = 0;
  std::uint16_t platform = 0;
  std::uint32_t block_index = 0;
};

struct BlockEntry {
  std::uint32_t file_position = 0;  // relative to the archive header
  std::uint32_t compressed_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
};

namespace mpq_flags {
inline constexpr std::uint32_t kExists = 0x80000000u;
inline constexpr std::uint32_t kSingleUnit = 0x01000000u;
inline constexpr std::uint32_t kSectorCrc = 0x04000000u;
inline constexpr std::uint32_t kEncrypted = 0x00010000u;
inline constexpr std::uint32_t kCompress = 0x00000200u;
}  // namespace mpq_flags

class MpqArchive {
 public:
  // Takes the whole file. Nothing is read lazily from disk afterwards.
  static std::expected<MpqArchive, MpqError> open(std::vector<std::uint8_t> bytes);
  // Shares a buffer the caller keeps using (a file that is hashed, parsed
  // and uploaded from one read), so the archive is opened without a copy.
  static std::expected<MpqArchive, MpqError> open(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

  // The file's contents; nullopt when the archive has no readable file of that
  // name (absent, deleted, empty, encrypted or stored past the end).
  std::expected<std::optional<std::vector<std::uint8_t>>, MpqError> read_file(std::string_view name) const;

  // The replay's serialized header, present when the file starts with a
  // user-data block.
  const std::optional<std::vector<std::uint8_t>>& user_data_header() const { return user_data_header_; }
  const MpqHeader& header() const { return header_; }
  const std::vector<HashEntry>& hash_table() const { return hash_table_; }
  const std::vector<BlockEntry>& block_table() const { return block_table_; }
  const std::vector<std::uint8_t>& bytes() const { return *data_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;  // never null once opened
  std::optional<std::vector<std::uint8_t>> user_data_header_;
  MpqHeader header_;
  std::vector<HashEntry> hash_table_;
  std::vector<BlockEntry> block_table_;
};

// The published MPQ string hash (types 0 to 3) over the name's bytes, with only
// ASCII a-z upper-cased. Exposed for tools and tests that build archives.
std::uint32_t mpq_hash_string(std::string_view name, std::uint32_t hash_type);
// The published MPQ block encryption and decryption of little-endian words.
void mpq_encrypt_block(std::vector<std::uint8_t>& bytes, std::uint32_t key);
void mpq_decrypt_block(std::vector<std::uint8_t>& bytes, std::uint32_t key);

}  // namespace quarn_replay
