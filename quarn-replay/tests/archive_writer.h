#pragma once
// A small MPQ archive writer for tests: builds archives with exactly the
// features a case needs (user data, encrypted tables, sectored or single-unit
// files, zlib or bzip2 units, hand-made stored bytes for damaged files).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_test {

using Bytes = std::vector<std::uint8_t>;

enum class Method { None, Zlib, Bzip2 };

// One file as it is stored: the bytes that go into the archive and its
// block-table fields.
struct StoredFile {
  std::string name;
  Bytes stored;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;
  std::uint16_t locale = 0;
  bool in_block_table = true;       // false: hash entry points past the table
  std::optional<std::uint32_t> compressed_size;  // override of stored.size()
};

// A file from hand-made stored bytes and block fields.
inline StoredFile raw_file(std::string name, Bytes stored, std::uint32_t file_size, std::uint32_t flags) {
  StoredFile f;
  f.name = std::move(name);
  f.stored = std::move(stored);
  f.file_size = file_size;
  f.flags = flags;
  return f;
}

// A compressed unit: method byte and stream (zlib keeps its two-byte header).
Bytes compress_unit(const Bytes& data, Method method);

// A single-unit file; compressed only when that makes it smaller.
StoredFile single_unit(std::string name, const Bytes& data, Method method);
// A sectored file with the given sector size; each sector is compressed when
// that makes it smaller, as the game's writer does.
StoredFile sectored(std::string name, const Bytes& data, Method method, std::uint32_t sector_size, bool crc = false);

struct ArchiveOptions {
  std::optional<Bytes> user_data_header;  // the replay header bytes
  std::uint16_t format_version = 3;
  std::uint16_t sector_size_shift = 3;
  std::uint32_t extra_hash_slots = 0;
};

Bytes build_archive(const std::vector<StoredFile>& files, const ArchiveOptions& options = {});

// Offsets of the parts of an archive made by build_archive (for damaging it).
struct ArchiveLayout {
  std::uint32_t header_pos;
  std::uint32_t hash_table_pos;  // absolute
  std::uint32_t block_table_pos; // absolute
};
ArchiveLayout layout_of(const Bytes& archive);

void put_u32(Bytes& b, std::size_t pos, std::uint32_t v);
std::uint32_t get_u32(const Bytes& b, std::size_t pos);

}  // namespace quarn_test
