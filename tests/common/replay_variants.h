#pragma once
// Distinct copies of a real replay for tests and benchmarks that need many
// different matches: the n-th variant gives one player another account id
// (so the match fingerprint, the file hash and that player's toon handle
// change) and keeps everything else as the game wrote it. The changed
// replay.details is stored uncompressed at the end of the archive and its
// block-table entry points there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn_replay/mpq.h"

namespace tarvex::test_support {

namespace replay_variants_detail {

inline std::vector<std::uint8_t> encode_vint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  std::uint8_t first = static_cast<std::uint8_t>((v & 0x3F) << 1);
  v >>= 6;
  if (v) first |= 0x80;
  out.push_back(first);
  while (v) {
    std::uint8_t b = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  }
  return out;
}

inline void put_u32(std::vector<std::uint8_t>& b, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace replay_variants_detail

// The account id of a toon handle "1-Hero-1-1822980" (0 for a computer player).
inline std::uint64_t toon_account_id(const std::string& handle) {
  try {
    return std::stoull(handle.substr(handle.rfind('-') + 1));
  } catch (...) {
    return 0;
  }
}

// A copy of `replay` in which the player with account id `player_id` has
// `player_id + n` (n >= 1) instead; none when the archive or id is not found.
inline std::optional<std::vector<std::uint8_t>> distinct_replay(const std::vector<std::uint8_t>& replay,
                                                                std::uint64_t player_id, std::uint64_t n) {
  using namespace replay_variants_detail;
  auto archive = quarn_replay::MpqArchive::open(replay);
  if (!archive) return std::nullopt;
  auto details = archive->read_file("replay.details");
  if (!details || !*details) return std::nullopt;
  std::vector<std::uint8_t> body = std::move(**details);

  if (player_id == 0) return std::nullopt;  // a computer player has no id of its own
  std::vector<std::uint8_t> from = encode_vint(player_id);
  from.insert(from.begin(), 0x09);  // the versioned int tag
  std::uint64_t new_id = player_id + n;
  std::vector<std::uint8_t> to = encode_vint(new_id);
  if (to.size() + 1 != from.size()) {
    new_id = player_id - n;
    to = encode_vint(new_id);
    if (to.size() + 1 != from.size()) return std::nullopt;
  }
  to.insert(to.begin(), 0x09);
  bool replaced = false;
  for (std::size_t i = 0; i + from.size() <= body.size(); ++i) {
    if (std::equal(from.begin(), from.end(), body.begin() + static_cast<std::ptrdiff_t>(i))) {
      std::copy(to.begin(), to.end(), body.begin() + static_cast<std::ptrdiff_t>(i));
      replaced = true;
    }
  }
  if (!replaced) return std::nullopt;

  const auto& header = archive->header();
  std::uint32_t ha = quarn_replay::mpq_hash_string("replay.details", 1);
  std::uint32_t hb = quarn_replay::mpq_hash_string("replay.details", 2);
  std::optional<std::uint32_t> index;
  for (const auto& e : archive->hash_table())
    if (e.name_hash_a == ha && e.name_hash_b == hb) index = e.block_index;
  if (!index || *index >= archive->block_table().size()) return std::nullopt;

  std::vector<std::uint8_t> out = replay;
  const std::uint32_t position = static_cast<std::uint32_t>(out.size() - header.header_offset);
  out.insert(out.end(), body.begin(), body.end());

  std::vector<std::uint8_t> table(archive->block_table().size() * 16);
  for (std::size_t i = 0; i < archive->block_table().size(); ++i) {
    auto b = archive->block_table()[i];
    if (i == *index) {
      b.file_position = position;
      b.compressed_size = static_cast<std::uint32_t>(body.size());
      b.file_size = static_cast<std::uint32_t>(body.size());
      b.flags = quarn_replay::mpq_flags::kExists | quarn_replay::mpq_flags::kSingleUnit;
    }
    put_u32(table, i * 16, b.file_position);
    put_u32(table, i * 16 + 4, b.compressed_size);
    put_u32(table, i * 16 + 8, b.file_size);
    put_u32(table, i * 16 + 12, b.flags);
  }
  quarn_replay::mpq_encrypt_block(table, quarn_replay::mpq_hash_string("(block table)", 3));
  std::copy(table.begin(), table.end(),
            out.begin() + static_cast<std::ptrdiff_t>(header.header_offset + header.block_table_offset));
  return out;
}

}  // namespace tarvex::test_support
