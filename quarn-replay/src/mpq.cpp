/*
 * Reads files out of an MPQ archive held in memory. MpqArchive::open finds the archive header,
 * either at offset 0 or through a user-data block. It then decrypts the hash and block tables with
 * mpq_decrypt_block, using keys from mpq_hash_string. read_file matches a name by its two name
 * hashes and looks up its block entry. It returns the stored bytes as one unit or as a run of
 * sectors listed in an offset table, and each compressed unit goes to decompress_sector, which
 * picks zlib or bzip2 from its first byte.
 */
#include "quarn_replay/mpq.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace quarn_replay {

namespace {

constexpr std::uint32_t kUserDataMagic = 0x1B51504D;  // "MPQ\x1B"
constexpr std::uint32_t kArchiveMagic = 0x1A51504D;   // "MPQ\x1A"

// A function-local static builds the table once, on first use. The 0x500 words form five rows of
// 0x100: the inner loop writes slots i, i+0x100 up to i+0x400, and callers pick a row by adding
// row*0x100 to the index.
const std::array<std::uint32_t, 0x500>& crypt_table() {
  static const std::array<std::uint32_t, 0x500> table = [] {
    std::array<std::uint32_t, 0x500> t{};
    std::uint32_t seed = 0x00100001;
    for (std::uint32_t i = 0; i < 0x100; ++i) {
      for (std::uint32_t j = 0, index = i; j < 5; ++j, index += 0x100) {
        seed = (seed * 125 + 3) % 0x2AAAAB;
        std::uint32_t high = (seed & 0xFFFF) << 0x10;
        seed = (seed * 125 + 3) % 0x2AAAAB;
        t[index] = high | (seed & 0xFFFF);
      }
    }
    return t;
  }();
  return table;
}

// There is no bounds check; callers must ensure that pos + 4 lies within d.
std::uint32_t u32_at(const std::vector<std::uint8_t>& d, std::uint64_t pos) {
  std::uint32_t v;
  std::memcpy(&v, d.data() + pos, 4);
  return v;  // the platform is little-endian like the format
}

std::uint16_t u16_at(const std::vector<std::uint8_t>& d, std::uint64_t pos) {
  std::uint16_t v;
  std::memcpy(&v, d.data() + pos, 2);
  return v;
}

// The header needs 32 bytes at pos. The table offsets read here are relative to the header, so
// callers add header_pos to them.
std::expected<MpqHeader, MpqError> parse_mpq_header(const std::vector<std::uint8_t>& d, std::uint64_t pos) {
  if (pos + 32 > d.size()) return std::unexpected(MpqError::invalid_archive("truncated MPQ header"));
  if (u32_at(d, pos) != kArchiveMagic) return std::unexpected(MpqError::invalid_archive("bad MPQ magic"));
  std::uint16_t version = u16_at(d, pos + 12);
  if (version > 3) return std::unexpected(MpqError::unsupported("MPQ format version " + std::to_string(version)));
  MpqHeader h;
  h.header_offset = static_cast<std::uint32_t>(pos);
  h.sector_size_shift = u16_at(d, pos + 14);
  h.hash_table_offset = u32_at(d, pos + 16);
  h.block_table_offset = u32_at(d, pos + 20);
  h.hash_table_entries = u32_at(d, pos + 24);
  h.block_table_entries = u32_at(d, pos + 28);
  return h;
}

// The bytes of one table, decrypted, or an out-of-bounds error.
std::expected<std::vector<std::uint8_t>, MpqError> read_table(const std::vector<std::uint8_t>& d, std::uint64_t start,
                                                              std::uint32_t entries, const char* which) {
  // Each entry is 16 bytes; doing the multiply in 64 bits keeps a huge entry count from wrapping
  // before the bounds check.
  std::uint64_t size = std::uint64_t(entries) * 16;
  if (start + size > d.size())
    return std::unexpected(MpqError::invalid_archive(std::string(which) + " table out of bounds"));
  std::vector<std::uint8_t> bytes(d.begin() + static_cast<std::ptrdiff_t>(start),
                                  d.begin() + static_cast<std::ptrdiff_t>(start + size));
  // The key is the hash type 3 of the table's bracketed name; for which = "hash" the string hashed
  // is "(hash table)".
  mpq_decrypt_block(bytes, mpq_hash_string(std::string("(").append(which).append(" table)"), 3));
  return bytes;
}

// Output grows with what the stream actually produces, up to `limit` (what
// the archive says the unit holds); a stream that would go past it is refused
// rather than allocated, so a small bomb cannot exhaust memory.
std::uint64_t first_window(std::size_t in, std::uint64_t limit) {
  // Example: a 100-byte input with a 4096-byte limit starts at min(max(400, 65536), 4096) = 4096.
  // A 40000-byte input with a 1000000 limit starts at 160000, then doubles to 320000, 640000 and
  // finally 1000000.
  std::uint64_t guess = std::max<std::uint64_t>(std::uint64_t(in) * 4, 64 * 1024);
  return std::min(guess, limit);
}

std::expected<std::vector<std::uint8_t>, MpqError> inflate_zlib(const std::uint8_t* in, std::size_t n,
                                                                std::uint64_t limit) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return std::unexpected(MpqError::decompress("zlib: cannot initialise"));
  std::vector<std::uint8_t> out(first_window(n, limit));
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = static_cast<uInt>(n);
  std::uint64_t produced = 0;
  std::string failure;
  bool ended = false;
  std::uint8_t probe = 0;
  for (;;) {
    // A full buffer doubles, capped at limit, so the output never grows past what the archive
    // declared.
    if (produced == out.size() && out.size() < limit) out.resize(std::min<std::uint64_t>(out.size() * 2, limit));
    // Once the buffer is full at the limit, inflate writes into a one-byte scratch target instead.
    // Any byte produced there means the stream holds more than limit bytes, and the read fails.
    bool probing = produced == out.size();
    s.next_out = probing ? &probe : out.data() + produced;
    s.avail_out = probing ? 1 : static_cast<uInt>(out.size() - produced);
    uInt before = s.avail_out;
    int rc = inflate(&s, Z_NO_FLUSH);
    uInt made = before - s.avail_out;
    if (probing && made > 0) {
      failure = "output exceeds the expected size of " + std::to_string(limit) + " bytes";
      break;
    }
    produced += made;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      failure = s.msg ? s.msg : "corrupt deflate stream";
      break;
    }
    // Input used up while output room remains means the stream stopped before its end marker.
    if (s.avail_in == 0 && s.avail_out > 0) {
      failure = "unexpected end of stream";
      break;
    }
    // A probe that made nothing and reports no progress is a stream that neither ends nor
    // continues, so it counts as truncated.
    if (probing && made == 0 && rc == Z_BUF_ERROR) {
      failure = "unexpected end of stream";
      break;
    }
  }
  // Runs on every path after a successful init, so the zlib state is released before either result
  // is returned.
  inflateEnd(&s);
  if (!ended) return std::unexpected(MpqError::decompress(std::string("zlib: ").append(failure)));
  // Shrinks the buffer from its current window to the bytes actually produced.
  out.resize(produced);
  return out;
}

std::string bzip2_failure(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "data integrity error in the compressed data";
    case BZ_DATA_ERROR_MAGIC: return "compressed data does not start with the bzip2 signature";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "invalid parameters";
    default: return "decompression error " + std::to_string(rc);
  }
}

std::expected<std::vector<std::uint8_t>, MpqError> inflate_bzip2(const std::uint8_t* in, std::size_t n,
                                                                 std::uint64_t limit) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::unexpected(MpqError::decompress("bzip2: cannot initialise"));
  std::vector<std::uint8_t> out(first_window(n, limit));
  s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in));
  s.avail_in = static_cast<unsigned>(n);
  std::uint64_t produced = 0;
  std::string failure;
  bool ended = false;
  char probe = 0;
  for (;;) {
    // Uses the same growth and one-byte probe scheme as inflate_zlib, with the libbzip2 stream
    // calls.
    if (produced == out.size() && out.size() < limit) out.resize(std::min<std::uint64_t>(out.size() * 2, limit));
    bool probing = produced == out.size();
    s.next_out = probing ? &probe : reinterpret_cast<char*>(out.data() + produced);
    s.avail_out = probing ? 1 : static_cast<unsigned>(out.size() - produced);
    unsigned before = s.avail_out;
    int rc = BZ2_bzDecompress(&s);
    unsigned made = before - s.avail_out;
    if (probing && made > 0) {
      failure = "output exceeds the expected size of " + std::to_string(limit) + " bytes";
      break;
    }
    produced += made;
    if (rc == BZ_STREAM_END) {
      ended = true;
      break;
    }
    if (rc != BZ_OK) {
      failure = bzip2_failure(rc);
      break;
    }
    // With no input left, the loop stops when output room remains or the last call made nothing;
    // otherwise BZ2_bzDecompress would be called again with nothing to feed it.
    if (s.avail_in == 0 && (s.avail_out > 0 || made == 0)) {
      failure = "decompression not finished but EOF reached";
      break;
    }
  }
  BZ2_bzDecompressEnd(&s);
  if (!ended) return std::unexpected(MpqError::decompress(std::string("bzip2: ").append(failure)));
  out.resize(produced);
  return out;
}

// One stored unit, inflated to at most `limit` bytes (what the archive says
// the unit holds).
std::expected<std::vector<std::uint8_t>, MpqError> decompress_sector(const std::uint8_t* unit, std::size_t n,
                                                                     std::uint64_t limit) {
  // An empty unit yields an empty result. Otherwise the first byte selects the method, and for
  // zlib and bzip2 the bytes after it are the stream.
  if (n == 0) return std::vector<std::uint8_t>{};
  switch (unit[0]) {
    case 0x02: return inflate_zlib(unit + 1, n - 1, limit);
    case 0x10: return inflate_bzip2(unit + 1, n - 1, limit);
    case 0x00: return std::vector<std::uint8_t>(unit, unit + n);
    default: return std::unexpected(MpqError::unsupported("compression type " + std::to_string(unit[0])));
  }
}

}  // namespace

// Letters a-z are folded to upper case first, so names that differ only in ASCII case hash alike.
// hash_type picks the crypt-table row: read_file uses types 1 and 2, and table keys use 3.
std::uint32_t mpq_hash_string(std::string_view name, std::uint32_t hash_type) {
  const auto& table = crypt_table();
  std::uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
  for (unsigned char c : name) {
    std::uint32_t ch = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
    seed1 = table[hash_type * 0x100 + ch] ^ (seed1 + seed2);
    seed2 = ch + seed1 + seed2 + (seed2 << 5) + 3;
  }
  return seed1;
}

// Works in place on whole 4-byte words; a trailing 1 to 3 bytes stay as they are. seed2 takes in
// each decrypted word, so every word's key stream depends on all the plaintext before it.
void mpq_decrypt_block(std::vector<std::uint8_t>& bytes, std::uint32_t key) {
  const auto& table = crypt_table();
  std::uint32_t seed2 = 0xEEEEEEEE;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    seed2 += table[0x400 + (key & 0xFF)];
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    word ^= key + seed2;
    key = ((~key << 0x15) + 0x11111111) | (key >> 0x0B);
    seed2 = word + seed2 + (seed2 << 5) + 3;
    std::memcpy(bytes.data() + i, &word, 4);
  }
}

// Mirror of mpq_decrypt_block: feeding seed2 the plaintext rather than the ciphertext makes
// decrypting with the same key give back the original words.
void mpq_encrypt_block(std::vector<std::uint8_t>& bytes, std::uint32_t key) {
  const auto& table = crypt_table();
  std::uint32_t seed2 = 0xEEEEEEEE;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    seed2 += table[0x400 + (key & 0xFF)];
    std::uint32_t plain;
    std::memcpy(&plain, bytes.data() + i, 4);
    std::uint32_t word = plain ^ (key + seed2);
    key = ((~key << 0x15) + 0x11111111) | (key >> 0x0B);
    seed2 = plain + seed2 + (seed2 << 5) + 3;
    std::memcpy(bytes.data() + i, &word, 4);
  }
}

// Moves the bytes into shared ownership, so copies of the archive share one buffer.
std::expected<MpqArchive, MpqError> MpqArchive::open(std::vector<std::uint8_t> bytes) {
  return open(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

std::expected<MpqArchive, MpqError> MpqArchive::open(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  MpqArchive a;
  // A null pointer is replaced by an empty buffer, which then fails the size check below as "file
  // too small".
  a.data_ = bytes ? std::move(bytes) : std::make_shared<const std::vector<std::uint8_t>>();
  const auto& d = *a.data_;
  if (d.size() < 4) return std::unexpected(MpqError::invalid_archive("file too small"));
  std::uint64_t header_pos = 0;
  std::uint32_t magic = u32_at(d, 0);
  std::uint64_t user_header_size = 0;
  bool has_user_data = false;
  if (magic == kArchiveMagic) {
    header_pos = 0;
  } else if (magic == kUserDataMagic) {
    // The user-data block needs 16 bytes: its total size at 4, the archive header position at 8
    // and the length of its own header at 12. The header bytes themselves start at 16.
    if (d.size() < 16) return std::unexpected(MpqError::invalid_archive("truncated user-data header"));
    std::uint64_t user_data_size = u32_at(d, 4);
    header_pos = u32_at(d, 8);
    user_header_size = u32_at(d, 12);
    // The copied header must lie inside the block and the block inside the file; the sizes are
    // held in 64 bits, so the sum cannot wrap.
    if (user_header_size > user_data_size || user_data_size + 16 > d.size())
      return std::unexpected(MpqError::invalid_archive("user data out of bounds"));
    has_user_data = true;
  } else {
    return std::unexpected(MpqError::invalid_archive("bad magic"));
  }
  // With user data, header_pos is an absolute file position read from the block; parse_mpq_header
  // checks its bounds itself.
  auto header = parse_mpq_header(d, header_pos);
  if (!header) return std::unexpected(header.error());
  a.header_ = *header;
  if (has_user_data)
    a.user_data_header_.emplace(d.begin() + 16, d.begin() + 16 + static_cast<std::ptrdiff_t>(user_header_size));

  auto hash_bytes = read_table(d, header_pos + a.header_.hash_table_offset, a.header_.hash_table_entries, "hash");
  if (!hash_bytes) return std::unexpected(hash_bytes.error());
  a.hash_table_.resize(a.header_.hash_table_entries);
  // Each 16-byte entry holds two name hashes, a locale, a platform and a block index, read at
  // fixed offsets.
  for (std::size_t i = 0; i < a.hash_table_.size(); ++i) {
    auto& e = a.hash_table_[i];
    e.name_hash_a = u32_at(*hash_bytes, i * 16);
    e.name_hash_b = u32_at(*hash_bytes, i * 16 + 4);
    e.locale = u16_at(*hash_bytes, i * 16 + 8);
    e.platform = u16_at(*hash_bytes, i * 16 + 10);
    e.block_index = u32_at(*hash_bytes, i * 16 + 12);
  }

  auto block_bytes = read_table(d, header_pos + a.header_.block_table_offset, a.header_.block_table_entries, "block");
  if (!block_bytes) return std::unexpected(block_bytes.error());
  a.block_table_.resize(a.header_.block_table_entries);
  for (std::size_t i = 0; i < a.block_table_.size(); ++i) {
    auto& e = a.block_table_[i];
    e.file_position = u32_at(*block_bytes, i * 16);
    e.compressed_size = u32_at(*block_bytes, i * 16 + 4);
    e.file_size = u32_at(*block_bytes, i * 16 + 8);
    e.flags = u32_at(*block_bytes, i * 16 + 12);
  }
  return a;
}

std::expected<std::optional<std::vector<std::uint8_t>>, MpqError> MpqArchive::read_file(std::string_view name) const {
  using Result = std::optional<std::vector<std::uint8_t>>;
  // Both independent name hashes must match; the scan takes the first matching entry in table
  // order.
  std::uint32_t ha = mpq_hash_string(name, 1), hb = mpq_hash_string(name, 2);
  const HashEntry* found = nullptr;
  for (const auto& e : hash_table_) {
    if (e.name_hash_a == ha && e.name_hash_b == hb) {
      found = &e;
      break;
    }
  }
  // An entry pointing past the block table is as good as deleted.
  if (!found || found->block_index >= block_table_.size()) return Result{};
  const BlockEntry& b = block_table_[found->block_index];
  // Block positions are relative to the archive header, so the header's offset behind a user-data
  // block is added to them.
  std::uint64_t start = std::uint64_t(header_.header_offset) + b.file_position;
  const std::vector<std::uint8_t>& data = *data_;
  // Blocks that are missing, empty, out of range or encrypted all read as absent rather than as
  // errors.
  if (!(b.flags & mpq_flags::kExists) || b.compressed_size == 0 || start + b.compressed_size > data.size() ||
      (b.flags & mpq_flags::kEncrypted))
    return Result{};
  const std::uint8_t* stored = data.data() + start;
  const bool compressed = (b.flags & mpq_flags::kCompress) != 0;

  if (b.flags & mpq_flags::kSingleUnit) {
    // A single unit is decompressed only when it is flagged compressed and stored smaller than its
    // file size; otherwise the stored bytes are returned unchanged.
    if (compressed && b.compressed_size < b.file_size) {
      auto out = decompress_sector(stored, b.compressed_size, b.file_size);
      if (!out) return std::unexpected(out.error());
      return Result(std::move(*out));
    }
    return Result(std::vector<std::uint8_t>(stored, stored + b.compressed_size));
  }

  // 512 << shift must fit in 64 bits, so a shift of 55 or more is refused.
  if (9u + header_.sector_size_shift >= 64)
    return std::unexpected(MpqError::invalid_archive("sector size shift " + std::to_string(header_.sector_size_shift) +
                                                     " out of range"));
  const std::uint64_t sector_size = std::uint64_t(512) << header_.sector_size_shift;
  // Example: shift 3 gives 4096-byte sectors. A 10000-byte file then needs 3 sectors, so its
  // offset table holds 4 words, or 5 with the CRC flag.
  const std::uint64_t sectors = (std::uint64_t(b.file_size) + sector_size - 1) / sector_size;
  const std::uint64_t entries = sectors + 1 + ((b.flags & mpq_flags::kSectorCrc) ? 1 : 0);
  if (b.compressed_size < 4 * entries) return std::unexpected(MpqError::invalid_archive("sector offset table truncated"));

  std::vector<std::uint8_t> out;
  // Grows as sectors arrive; the stored size bounds what an honest file needs up front.
  out.reserve(std::min<std::uint64_t>(b.file_size, std::uint64_t(b.compressed_size) * 4));
  for (std::uint64_t i = 0; i < sectors; ++i) {
    // Offset-table words i and i+1 bound sector i relative to the block start; both are clamped to
    // the stored size, so no sector reaches past the block.
    std::uint64_t s = std::min<std::uint64_t>(u32_at(data, start + 4 * i), b.compressed_size);
    std::uint64_t e = std::min<std::uint64_t>(u32_at(data, start + 4 * (i + 1)), b.compressed_size);
    if (e < s)
      return std::unexpected(MpqError::invalid_archive("sector " + std::to_string(i) + " ends before it starts"));
    // A sector stored at full length was not compressed; only the last sector
    // may be shorter than the sector size.
    std::uint64_t expected = std::min<std::uint64_t>(sector_size, b.file_size - i * sector_size);
    // Example: 10000 bytes in 4096-byte sectors give expected sizes 4096, 4096 and 10000 - 8192 =
    // 1808, and each sector's decompression is capped at its size.
    if (compressed && e - s < expected) {
      auto unit = decompress_sector(stored + s, e - s, expected);
      if (!unit) return std::unexpected(unit.error());
      out.insert(out.end(), unit->begin(), unit->end());
    } else {
      out.insert(out.end(), stored + s, stored + e);
    }
  }
  return Result(std::move(out));
}

}  // namespace quarn_replay
