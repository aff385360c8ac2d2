/*
 * Tests MpqArchive::open and read_file on archives made by build_archive, on hand-edited copies of
 * them and on one real replay. Open failures are checked by kind and exact text. Reads round-trip
 * patterned or random data through stored, zlib and bzip2 units, and each kind of damage must give
 * its own error. read_file returns an error, a success holding no file, or the file's bytes. The
 * read helper expects one of the last two, and read_error expects the first.
 */
#include <gtest/gtest.h>

#include <random>

#include "archive_writer.h"
#include "quarn_replay/mpq.h"
#include "test_support.h"

using namespace quarn_replay;
using namespace quarn_test;

namespace {

// Repeating bytes in 0..12 that compress well. The seed shifts the pattern, so different sizes get
// different contents.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251 % 13);
  return b;
}

// Random bytes from a fixed seed. They do not shrink under compression, so a sector of them is
// stored raw.
Bytes noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Records a test failure if the bytes open, and in that case returns a default MpqError.
MpqError open_error(Bytes bytes) {
  auto a = MpqArchive::open(std::move(bytes));
  EXPECT_FALSE(a.has_value());
  return a ? MpqError{} : a.error();
}

// Returns the file's bytes, or nullopt for an absent file. A read error counts as a test failure
// and also gives nullopt.
std::optional<Bytes> read(const Bytes& archive, const std::string& name) {
  auto a = MpqArchive::open(archive);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().display());
  auto r = a->read_file(name);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::nullopt;
}

// The counterpart for reads that must fail: the archive has to open, and read_file has to return
// an error.
MpqError read_error(const Bytes& archive, const std::string& name) {
  auto a = MpqArchive::open(archive);
  EXPECT_TRUE(a.has_value());
  auto r = a->read_file(name);
  EXPECT_FALSE(r.has_value());
  return r ? MpqError{} : r.error();
}

}  // namespace

TEST(MpqOpen, RejectsMalformedStarts) {
  // A valid archive with a three-byte user-data header. The cases below each edit one field of it.
  Bytes ok = build_archive({single_unit("a", pattern(10), Method::None)}, {Bytes{1, 2, 3}});
  // The user-data magic followed by 11 bytes, which is too few for a user-data header.
  Bytes user_magic15 = {0x4D, 0x50, 0x51, 0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes header_too_big = ok;
  put_u32(header_too_big, 12, get_u32(ok, 4) + 1);  // user-data header larger than the user data
  Bytes user_data_past_end = ok;
  // Claims user data as large as the whole file, which leaves no room for the archive after it.
  put_u32(user_data_past_end, 4, static_cast<std::uint32_t>(ok.size()));
  Bytes header_past_end = ok;
  // Moves the archive header to 31 bytes before the end, too few for it to fit.
  put_u32(header_past_end, 8, static_cast<std::uint32_t>(ok.size() - 31));
  Bytes bad_header_magic = ok;
  // Changes the fourth byte of the archive header's magic.
  bad_header_magic[get_u32(ok, 8) + 3] = 0x1C;
  // An archive with no files whose header gives format version 4.
  Bytes version4 = build_archive({}, {std::nullopt, 4});

  struct Case {
    const char* what;
    Bytes bytes;
    MpqError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", {}, MpqError::Kind::InvalidArchive, "file too small"},
      {"three bytes", {0x4D, 0x50, 0x51}, MpqError::Kind::InvalidArchive, "file too small"},
      {"15-byte user data", user_magic15, MpqError::Kind::InvalidArchive, "truncated user-data header"},
      {"other magic", {'P', 'K', 3, 4, 0, 0}, MpqError::Kind::InvalidArchive, "bad magic"},
      {"user header > user data", header_too_big, MpqError::Kind::InvalidArchive, "user data out of bounds"},
      {"user data past end", user_data_past_end, MpqError::Kind::InvalidArchive, "user data out of bounds"},
      {"archive header past end", header_past_end, MpqError::Kind::InvalidArchive, "truncated MPQ header"},
      {"archive header magic", bad_header_magic, MpqError::Kind::InvalidArchive, "bad MPQ magic"},
      {"format version 4", version4, MpqError::Kind::Unsupported, "MPQ format version 4"},
  };
  for (const auto& c : cases) {
    MpqError e = open_error(c.bytes);
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    EXPECT_EQ(e.text(), c.text) << c.what;
  }
  // display() puts a phrase for the kind in front of the text.
  EXPECT_EQ(open_error({}).display(), "invalid MPQ archive: file too small");
  EXPECT_EQ(MpqError::unsupported("compression type 18").display(), "unsupported MPQ feature: compression type 18");
  EXPECT_EQ(MpqError::decompress("zlib: x").display(), "MPQ decompression failed: zlib: x");
  // debug() prints the kind name with the text in quotes, escaping its quotes and newline.
  EXPECT_EQ(MpqError::invalid_archive("say \"hi\"\n").debug(), "InvalidArchive(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(MpqError::decompress("d").debug(), "Decompress(\"d\")");
}

TEST(MpqOpen, TableBoundsAreCheckedToTheByte) {
  // The block table is the last thing in the file: ending exactly at the end
  // is fine, one entry count more reaches past it.
  Bytes ok = build_archive({single_unit("a", pattern(10), Method::None)});
  ASSERT_TRUE(MpqArchive::open(ok).has_value());
  Bytes one_short = ok;
  one_short.pop_back();
  MpqError e = open_error(one_short);
  EXPECT_EQ(e.text(), "block table out of bounds");

  Bytes hash_far = ok;
  // A hash table position near 2^32 must fail the bounds check.
  put_u32(hash_far, 16, 0xFFFFFFF0u);
  EXPECT_EQ(open_error(hash_far).text(), "hash table out of bounds");
  Bytes block_many = ok;
  // The largest possible block count, whose table would reach far past the file.
  put_u32(block_many, 28, 0xFFFFFFFFu);
  EXPECT_EQ(open_error(block_many).text(), "block table out of bounds");
}

TEST(MpqOpen, UserDataHeaderIsKeptAndEmptyTablesOpen) {
  Bytes udh = {9, 8, 7, 6, 5};
  auto a = MpqArchive::open(build_archive({}, {udh}));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->user_data_header().has_value());
  EXPECT_EQ(*a->user_data_header(), udh);
  // The archive header comes after the user data, here at offset 32.
  EXPECT_EQ(a->header().header_offset, 32u);

  Bytes bare = build_archive({});
  put_u32(bare, 24, 0);  // no hash entries at all
  auto b = MpqArchive::open(bare);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->user_data_header().has_value());
  // With no hash entries every name is absent, so the read succeeds and holds nullopt.
  auto r = b->read_file("replay.details");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(MpqRead, StoredFilesRoundTrip) {
  // Sector size 4096 (shift 3); sizes cover one partial sector, an exact
  // multiple and several sectors with a short last one.
  struct Case {
    const char* what;
    StoredFile file;
    Bytes data;
  };
  std::vector<Case> cases;
  for (Method m : {Method::None, Method::Zlib, Method::Bzip2}) {
    // 100 bytes is one partial sector, 8192 is exactly two, and 10000 is two full sectors plus one
    // of 1808 bytes.
    for (std::size_t n : {std::size_t(100), std::size_t(8192), std::size_t(10000)}) {
      Bytes data = pattern(n, static_cast<unsigned>(n));
      cases.push_back({"sectored", sectored("s", data, m, 4096), data});
      cases.push_back({"single unit", single_unit("s", data, m), data});
    }
    Bytes data = pattern(9000);
    // The last argument adds sector checksums, and the data must still read back unchanged.
    cases.push_back({"with checksums", sectored("s", data, m, 4096, true), data});
  }
  for (const auto& c : cases) {
    // Each case gets its own archive, with the file stored under the name s.
    auto got = read(build_archive({c.file}), "s");
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(*got, c.data) << c.what << " " << c.data.size();
  }
}

// A caller that goes on using the file (to hash and upload it) shares its
// buffer with the archive: nothing is copied, and files read the same.
TEST(MpqOpen, SharedBufferIsReadInPlace) {
  Bytes data = pattern(10000, 7);
  auto whole = std::make_shared<const Bytes>(build_archive({sectored("s", data, Method::Bzip2, 4096)}));
  auto a = MpqArchive::open(whole);
  ASSERT_TRUE(a.has_value());
  // The archive's byte buffer is the caller's object itself, not a copy of it.
  EXPECT_EQ(&a->bytes(), whole.get());
  auto got = a->read_file("s");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, data);
}

TEST(MpqRead, ExactMultipleOfSectorSizeHasNoExtraSector) {
  // Two sectors of 4096 bytes: an offset table of three entries. Were a third
  // sector assumed, the table would need four and the file would not read.
  Bytes data = pattern(8192);
  StoredFile f = sectored("x", data, Method::Zlib, 4096);
  // The offset table starts the stored data, so its first entry equals its own length: 3 entries ×
  // 4 bytes = 12.
  EXPECT_EQ(get_u32(f.stored, 0), 12u);
  auto got = read(build_archive({f}), "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(MpqRead, FullLengthSectorIsStoredEvenWhenFileIsCompressed) {
  // The game stores a sector raw when compressing does not help. The first
  // sector here is noise (stored at full length) while the file as a whole
  // still has bytes left after it: that sector must be copied, not inflated.
  Bytes data = noise(4096);
  Bytes tail = pattern(3000);
  data.insert(data.end(), tail.begin(), tail.end());
  StoredFile f = sectored("x", data, Method::Zlib, 4096);
  // The first sector uses 4096 stored bytes, the same as its size, which marks it as stored raw.
  ASSERT_EQ(get_u32(f.stored, 4) - get_u32(f.stored, 0), 4096u);  // stored raw
  auto got = read(build_archive({f}), "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(MpqRead, UnitRoutingRules) {
  // Last sector whose stored length equals what is still expected: copied.
  Bytes data = pattern(4096 + 10);
  Bytes raw_tail(data.end() - 10, data.end());
  StoredFile f = sectored("x", data, Method::Zlib, 4096);
  // Offset entry 1 is where the last sector's stored bytes begin. Everything from there on is
  // replaced by the raw tail.
  std::size_t last = get_u32(f.stored, 4);
  f.stored.resize(last);
  f.stored.insert(f.stored.end(), raw_tail.begin(), raw_tail.end());
  // Entry 2, the end of the last sector, now points at the new end of the stored data.
  put_u32(f.stored, 8, static_cast<std::uint32_t>(f.stored.size()));
  auto got = read(build_archive({f}), "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);

  // A unit routed to decompression whose method byte is 0x00 comes back
  // whole, the 0x00 included.
  StoredFile zero = raw_file("z", {0x00, 'a', 'b'}, 5, mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  auto z = read(build_archive({zero}), "z");
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (Bytes{0x00, 'a', 'b'}));

  // Not compressed at all: the stored bytes as they are.
  StoredFile plain = raw_file("p", {1, 2, 3}, 9, mpq_flags::kExists | mpq_flags::kSingleUnit);
  EXPECT_EQ(*read(build_archive({plain}), "p"), (Bytes{1, 2, 3}));

  // Method byte 0x12, which is 18, has no supported decompressor, and the error reports it by
  // number.
  StoredFile combined = raw_file("c", {0x12, 1, 2, 3}, 9, mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  MpqError e = read_error(build_archive({combined}), "c");
  EXPECT_EQ(e.kind(), MpqError::Kind::Unsupported);
  EXPECT_EQ(e.text(), "compression type 18");
}

TEST(MpqRead, NamesAreMatchedByHashWithAsciiCaseFolded) {
  Bytes data = pattern(50);
  // Stored under a name that has a backslash and mixed case.
  Bytes archive = build_archive({single_unit("Replay\\Path.Details", data, Method::None)});
  EXPECT_EQ(read(archive, "REPLAY\\path.details"), data);
  // A forward slash is a different character and does not match the backslash.
  EXPECT_FALSE(read(archive, "Replay/Path.Details").has_value());
  EXPECT_FALSE(read(archive, "other").has_value());
}

TEST(MpqRead, FirstOfSeveralEntriesForOneNameWins) {
  StoredFile a = single_unit("dup", {1}, Method::None);
  a.locale = 0x409;
  StoredFile b = single_unit("dup", {2}, Method::None);
  b.locale = 0x407;
  // Format version 3 and sector shift 3, as in the other tests. Both entries have the name dup.
  Bytes archive = build_archive({a, b}, {std::nullopt, 3, 3, 6});
  auto opened = MpqArchive::open(archive);
  ASSERT_TRUE(opened);
  // Whichever entry the table lists first is the one read.
  std::uint32_t first_block = 0;
  for (const auto& e : opened->hash_table())
    if (e.name_hash_a == mpq_hash_string("dup", 1)) {
      first_block = e.block_index;
      break;
    }
  // Block 0 holds {1} and block 1 holds {2}, so the expected byte is the block index plus one.
  EXPECT_EQ(read(archive, "dup"), (Bytes{static_cast<std::uint8_t>(first_block + 1)}));
}

TEST(MpqRead, UnreadableEntriesAreAbsent) {
  // Each archive holds one entry named f, which read_file must treat as absent, not as an error.
  auto with = [](StoredFile f) { return build_archive({f}); };
  StoredFile empty = single_unit("f", pattern(10), Method::None);
  empty.compressed_size = 0;
  StoredFile encrypted = single_unit("f", pattern(10), Method::None);
  encrypted.flags |= mpq_flags::kEncrypted;
  StoredFile deleted = single_unit("f", pattern(10), Method::None);
  deleted.flags &= ~mpq_flags::kExists;
  StoredFile past_end = single_unit("f", pattern(10), Method::None);
  // 1 MiB of stored data claimed for a small file reaches past the end of the archive.
  past_end.compressed_size = 1 << 20;
  StoredFile no_block = single_unit("f", pattern(10), Method::None);
  // A hash entry with no block table entry behind it.
  no_block.in_block_table = false;
  for (const auto& archive : {with(empty), with(encrypted), with(deleted), with(past_end), with(no_block)})
    EXPECT_FALSE(read(archive, "f").has_value());
}

TEST(MpqRead, DamagedSectorsAreErrorsNotCrashes) {
  Bytes data = pattern(10000);
  StoredFile short_table = sectored("x", data, Method::Zlib, 4096);
  short_table.compressed_size = 8;  // three sectors need 16 bytes of offsets
  EXPECT_EQ(read_error(build_archive({short_table}), "x").text(), "sector offset table truncated");

  StoredFile backwards = sectored("x", data, Method::None, 4096);
  // The second offset now lies 99 bytes past the first and the third is back at the first, so the
  // last sector would end before it starts.
  put_u32(backwards.stored, 4, get_u32(backwards.stored, 0) - 1 + 100);
  put_u32(backwards.stored, 8, get_u32(backwards.stored, 0));
  EXPECT_EQ(read_error(build_archive({backwards}), "x").kind(), MpqError::Kind::InvalidArchive);

  // A shift whose sector size does not fit in 64 bits.
  Bytes huge_shift = build_archive({sectored("x", data, Method::None, 4096)}, {std::nullopt, 3, 60});
  // Sector size is 512 << shift, and here that is 2^69.
  EXPECT_EQ(read_error(huge_shift, "x").kind(), MpqError::Kind::InvalidArchive);
  // A very large but representable one is just one big sector.
  Bytes big_shift = build_archive({sectored("x", data, Method::None, 1u << 20)}, {std::nullopt, 3, 11});
  EXPECT_EQ(read(big_shift, "x"), data);
}

TEST(MpqRead, DecompressionNeverInflatesPastTheDeclaredSize) {
  // 8 MiB of zeros packs down small, and 256 KiB of zeros packs into less than one 512-byte
  // sector.
  Bytes zeros(8 << 20, 0);
  Bytes small_zeros(256 << 10, 0);
  for (Method m : {Method::Zlib, Method::Bzip2}) {
    // A single unit that claims a little more than it stores but inflates to
    // 8 MiB.
    Bytes packed = compress_unit(zeros, m);
    // The declared size is the packed length plus 1000, far below the 8 MiB the data inflates to.
    StoredFile bomb = raw_file("b", packed, static_cast<std::uint32_t>(packed.size() + 1000),
                    mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
    MpqError e = read_error(build_archive({bomb}), "b");
    EXPECT_EQ(e.kind(), MpqError::Kind::Decompress);
    EXPECT_NE(e.text().find("exceeds"), std::string::npos) << e.text();

    // A sector of a 512-byte sector file that inflates to 256 KiB.
    Bytes unit = compress_unit(small_zeros, m);
    ASSERT_LT(unit.size(), 512u);
    // A sectored file of 1000 bytes in 512-byte sectors needs two sectors and three offsets, which
    // are filled in below.
    StoredFile sector = raw_file("s", {}, 1000, mpq_flags::kExists | mpq_flags::kCompress);
    put_u32(sector.stored, 0, 12);
    // The first sector is shorter than 512 bytes, so it goes to decompression, where it would grow
    // to 256 KiB.
    put_u32(sector.stored, 4, static_cast<std::uint32_t>(12 + unit.size()));
    // A 3-byte second sector of zeros ends the table.
    put_u32(sector.stored, 8, static_cast<std::uint32_t>(12 + unit.size() + 3));
    sector.stored.insert(sector.stored.end(), unit.begin(), unit.end());
    sector.stored.insert(sector.stored.end(), {0, 0, 0});
    // Shift 0 gives 512-byte sectors.
    e = read_error(build_archive({sector}, {std::nullopt, 3, 0}), "s");
    EXPECT_EQ(e.kind(), MpqError::Kind::Decompress);
    EXPECT_NE(e.text().find("exceeds"), std::string::npos) << e.text();
  }
  // Exactly the declared size is fine.
  StoredFile exact = raw_file("e", compress_unit(pattern(5000), Method::Zlib), 5000,
                   mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  // Inflating to exactly 5000 bytes, the declared size, is accepted.
  EXPECT_EQ(read(build_archive({exact}), "e"), pattern(5000));
}

TEST(MpqRead, BrokenStreamsReportTheDecompressor) {
  Bytes data = pattern(5000);
  Bytes bz = compress_unit(data, Method::Bzip2);
  // Half of a bzip2 stream, whose error text names bzip2 and the missing end.
  bz.resize(bz.size() / 2);
  StoredFile bz_cut = raw_file("b", bz, 5000, mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  MpqError e = read_error(build_archive({bz_cut}), "b");
  EXPECT_EQ(e.kind(), MpqError::Kind::Decompress);
  EXPECT_EQ(e.text(), "bzip2: decompression not finished but EOF reached");

  Bytes z = compress_unit(data, Method::Zlib);
  z.resize(z.size() / 2);
  StoredFile z_cut = raw_file("z", z, 5000, mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  e = read_error(build_archive({z_cut}), "z");
  EXPECT_EQ(e.kind(), MpqError::Kind::Decompress);
  // Only the zlib: prefix is checked, not the rest of the text.
  EXPECT_EQ(e.text().rfind("zlib: ", 0), 0u) << e.text();

  // Method byte 0x02 followed by three bytes that do not form a valid stream.
  StoredFile z_bad = raw_file("z", {0x02, 0x12, 0x34, 0x56}, 5000, mpq_flags::kExists | mpq_flags::kSingleUnit | mpq_flags::kCompress);
  EXPECT_EQ(read_error(build_archive({z_bad}), "z").kind(), MpqError::Kind::Decompress);
}

TEST(MpqRead, RealReplayHasItsSections) {
  // A real replay must open and have each of the six sections below.
  auto a = MpqArchive::open(read_bytes(replay_dir() / "AIDragonShire1_75589.StormReplay"));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->user_data_header().has_value());
  for (const char* name : {"replay.details", "replay.initData", "replay.attributes.events", "replay.tracker.events",
                           "replay.game.events", "replay.message.events"}) {
    auto r = a->read_file(name);
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().display();
    // read_file succeeds and also finds the file.
    EXPECT_TRUE(r->has_value()) << name;
  }
}
