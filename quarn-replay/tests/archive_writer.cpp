/*
 * Builds MPQ-style archives in memory for tests. compress_unit makes one unit led by a method
 * byte, while single_unit and sectored wrap a file's bytes into a StoredFile with its flags.
 * build_archive lays out an optional user-data block, then a 32-byte header, then every file's
 * stored bytes, then an encrypted hash table and an encrypted block table. Offsets in the header
 * and block table are relative to the header's position, which layout_of recovers and turns into
 * absolute table positions.
 */
#include "archive_writer.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "quarn_replay/mpq.h"

namespace quarn_test {

// Grows the buffer as needed and copies the four bytes in host byte order.
void put_u32(Bytes& b, std::size_t pos, std::uint32_t v) {
  if (b.size() < pos + 4) b.resize(pos + 4);
  std::memcpy(b.data() + pos, &v, 4);
}

// Reads four bytes in host order, and pos + 4 must lie within b.
std::uint32_t get_u32(const Bytes& b, std::size_t pos) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}

namespace {
void put_u16(Bytes& b, std::size_t pos, std::uint16_t v) {
  if (b.size() < pos + 2) b.resize(pos + 2);
  std::memcpy(b.data() + pos, &v, 2);
}
}  // namespace

Bytes compress_unit(const Bytes& data, Method method) {
  Bytes out;
  if (method == Method::Zlib) {
    // compressBound gives the worst-case size; compress2 shrinks size to the real length, which
    // the final resize keeps behind the method byte.
    uLongf size = compressBound(data.size());
    out.resize(size + 1);
    out[0] = 0x02;
    if (compress2(out.data() + 1, &size, data.data(), data.size(), 9) != Z_OK) throw std::runtime_error("zlib");
    out.resize(size + 1);
  } else if (method == Method::Bzip2) {
    // The buffer gets a margin over the input size, and the call writes the real compressed length
    // back into size.
    unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
    out.resize(size + 1);
    out[0] = 0x10;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data() + 1), &size,
                                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data())),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
      throw std::runtime_error("bzip2");
    out.resize(size + 1);
  } else {
    // Method::None returns the data unchanged, with no method byte.
    out = data;
  }
  return out;
}

StoredFile single_unit(std::string name, const Bytes& data, Method method) {
  StoredFile f;
  f.name = std::move(name);
  f.file_size = static_cast<std::uint32_t>(data.size());
  f.flags = quarn_replay::mpq_flags::kExists | quarn_replay::mpq_flags::kSingleUnit;
  Bytes unit = compress_unit(data, method);
  // The unit is kept only when it is strictly smaller than the raw data, counting its method byte;
  // otherwise the file is stored raw and kCompress stays clear.
  if (method != Method::None && unit.size() < data.size()) {
    f.stored = std::move(unit);
    f.flags |= quarn_replay::mpq_flags::kCompress;
  } else {
    f.stored = data;
  }
  return f;
}

StoredFile sectored(std::string name, const Bytes& data, Method method, std::uint32_t sector_size, bool crc) {
  StoredFile f;
  f.name = std::move(name);
  f.file_size = static_cast<std::uint32_t>(data.size());
  f.flags = quarn_replay::mpq_flags::kExists;
  // kCompress is set for the whole file, even if every sector ends up stored raw.
  if (method != Method::None) f.flags |= quarn_replay::mpq_flags::kCompress;
  if (crc) f.flags |= quarn_replay::mpq_flags::kSectorCrc;
  // The offset table holds one start per sector and one end, plus one more entry with crc. For
  // example, 10000 bytes at 4096 gives 3 sectors and 4 entries, so sector data starts at byte 16.
  // sector_size must be nonzero.
  std::size_t sectors = (data.size() + sector_size - 1) / sector_size;
  std::size_t entries = sectors + 1 + (crc ? 1 : 0);
  Bytes body;
  std::vector<std::uint32_t> offsets;
  std::uint32_t pos = static_cast<std::uint32_t>(entries * 4);
  for (std::size_t i = 0; i < sectors; ++i) {
    Bytes raw(data.begin() + static_cast<std::ptrdiff_t>(i * sector_size),
              data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), (i + 1) * sector_size)));
    Bytes unit = method == Method::None ? raw : compress_unit(raw, method);
    // A sector whose compressed unit is not smaller is stored raw, without a method byte.
    if (unit.size() >= raw.size()) unit = raw;
    offsets.push_back(pos);
    body.insert(body.end(), unit.begin(), unit.end());
    pos += static_cast<std::uint32_t>(unit.size());
  }
  // The closing offset marks the end of the last sector; with crc it also marks the start of the
  // checksum area.
  offsets.push_back(pos);
  if (crc) {
    offsets.push_back(pos);
    body.insert(body.end(), 4 * sectors, 0);  // checksums are not verified
  }
  f.stored.resize(entries * 4);
  for (std::size_t i = 0; i < offsets.size(); ++i) put_u32(f.stored, i * 4, offsets[i]);
  f.stored.insert(f.stored.end(), body.begin(), body.end());
  return f;
}

Bytes build_archive(const std::vector<StoredFile>& files, const ArchiveOptions& options) {
  Bytes out;
  std::uint32_t header_pos = 0;
  if (options.user_data_header) {
    const Bytes& udh = *options.user_data_header;
    std::uint32_t user_data_size = static_cast<std::uint32_t>(udh.size());
    // User data is padded so the header starts on a 16-byte boundary: 30 bytes gives (16 + 30 +
    // 15) / 16 * 16 = 48.
    header_pos = (16 + user_data_size + 15) / 16 * 16;
    // The sixteen-byte prefix holds the marker, the user data size, the header offset, and the
    // size again.
    put_u32(out, 0, 0x1B51504D);
    put_u32(out, 4, user_data_size);
    put_u32(out, 8, header_pos);
    put_u32(out, 12, user_data_size);
    out.insert(out.end(), udh.begin(), udh.end());
    out.resize(header_pos);
  }
  // The header's table fields and archive size stay zero until the tables are placed below.
  out.resize(header_pos + 32);
  put_u32(out, header_pos, 0x1A51504D);
  put_u32(out, header_pos + 4, 32);
  put_u16(out, header_pos + 12, options.format_version);
  put_u16(out, header_pos + 14, options.sector_size_shift);

  std::vector<std::uint32_t> positions;
  for (const auto& f : files) {
    // Block-table positions are relative to the header, not to the start of the buffer.
    positions.push_back(static_cast<std::uint32_t>(out.size() - header_pos));
    out.insert(out.end(), f.stored.begin(), f.stored.end());
  }

  // The slot count is the smallest power of two of at least files plus extra_hash_slots, so
  // probing always finds a free slot; 3 files gives 4 slots, and no files with no extras gives 1.
  std::uint32_t slots = 1;
  while (slots < files.size() + options.extra_hash_slots) slots <<= 1;
  Bytes hash(slots * 16, 0xFF);
  std::uint32_t block_index = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    // Probing is linear from the first hash. A slot is free while its block index still holds the
    // 0xFF fill, so a duplicate name takes the next free slot.
    std::uint32_t slot = quarn_replay::mpq_hash_string(f.name, 0) & (slots - 1);
    while (get_u32(hash, slot * 16 + 12) != 0xFFFFFFFF) slot = (slot + 1) & (slots - 1);
    put_u32(hash, slot * 16, quarn_replay::mpq_hash_string(f.name, 1));
    put_u32(hash, slot * 16 + 4, quarn_replay::mpq_hash_string(f.name, 2));
    put_u16(hash, slot * 16 + 8, f.locale);
    put_u16(hash, slot * 16 + 10, 0);
    // Block indices count only files in the block table; the others get an index past its end.
    put_u32(hash, slot * 16 + 12, f.in_block_table ? block_index++ : 0x7FFFFFFF);
  }
  Bytes block;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    if (!f.in_block_table) continue;
    std::size_t at = block.size();
    put_u32(block, at, positions[k]);
    // compressed_size lets a test declare a size different from the bytes actually stored.
    put_u32(block, at + 4, f.compressed_size.value_or(static_cast<std::uint32_t>(f.stored.size())));
    put_u32(block, at + 8, f.file_size);
    put_u32(block, at + 12, f.flags);
  }
  // Each table is encrypted with a key made by hashing its own name.
  quarn_replay::mpq_encrypt_block(hash, quarn_replay::mpq_hash_string("(hash table)", 3));
  quarn_replay::mpq_encrypt_block(block, quarn_replay::mpq_hash_string("(block table)", 3));

  // Each table position comes from the buffer size just before that table is appended, so these
  // writes must stay interleaved with the inserts.
  put_u32(out, header_pos + 16, static_cast<std::uint32_t>(out.size() - header_pos));
  put_u32(out, header_pos + 24, slots);
  out.insert(out.end(), hash.begin(), hash.end());
  put_u32(out, header_pos + 20, static_cast<std::uint32_t>(out.size() - header_pos));
  // Block entries are 16 bytes each, so this counts only the files in the block table.
  put_u32(out, header_pos + 28, static_cast<std::uint32_t>(block.size() / 16));
  out.insert(out.end(), block.begin(), block.end());
  // The archive size, relative to the header, is written last, after everything has been appended.
  put_u32(out, header_pos + 8, static_cast<std::uint32_t>(out.size() - header_pos));
  return out;
}

ArchiveLayout layout_of(const Bytes& archive) {
  // A leading user-data marker means the header offset is stored at byte 8; otherwise the header
  // is at 0. The returned table positions are absolute.
  std::uint32_t header_pos = get_u32(archive, 0) == 0x1B51504D ? get_u32(archive, 8) : 0;
  return {header_pos, header_pos + get_u32(archive, header_pos + 16), header_pos + get_u32(archive, header_pos + 20)};
}

}  // namespace quarn_test
