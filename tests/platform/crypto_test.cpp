/*
 * Checks the crypto helpers against fixed digests of "abc" and of empty input, the shape and
 * uniqueness of version 4 UUIDs, and that feeding Sha256 in pieces gives the same digest as
 * hashing the whole buffer at once.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tc = tarvex::crypto;

TEST(Crypto, DigestsOfKnownInputs) {
  EXPECT_EQ(tc::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string_view abc = "abc";
  auto m = tc::md5(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(tc::hex(m), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Crypto, UuidsAreVersionFourAndDistinct) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = tc::uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
  // Starting from all-ones bytes isolates the bits make_uuid_v4 forces: the version nibble turns
  // into 4 and the variant byte's top bits into 10, which shows as b.
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  tc::make_uuid_v4(ones);
  EXPECT_EQ(tc::format_uuid(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Crypto, PiecewiseSha256EqualsTheWholeDigestWhateverTheSplit) {
  // 200003 is not a multiple of 64, so the last block is partial whatever the split.
  std::vector<std::uint8_t> data(200'003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 7));
  const auto whole = tc::sha256(data);
  // Pieces of 1, 63 and 64 bytes cross block boundaries in different ways; 65536 and the whole
  // size cover large updates.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65536}, data.size()}) {
    tc::Sha256 h;
    h.update({});  // an empty piece changes nothing
    for (std::size_t at = 0; at < data.size(); at += piece)
      h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    EXPECT_EQ(h.finish(), whole) << piece;
  }
  // finish with no update must give the empty-input digest.
  tc::Sha256 empty;
  EXPECT_EQ(tc::hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
