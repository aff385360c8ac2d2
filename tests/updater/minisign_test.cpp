// Signature checks: a fixture signed once by the minisign tool, so that our
// reading matches the real format, and a key made here for everything else.

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "updater/minisign.h"
#include "updater/self_updater.h"
#include "updater_support.h"

namespace tarvex::updater {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::read_text;
using testing::bytes_of;
using testing::TestSigner;

// Directory of the signed fixtures, fixed at build time by the TARVEX_UPDATER_FIXTURES definition.
const fs::path kFixtures = TARVEX_UPDATER_FIXTURES;

// Builds a 32-byte key: every byte is set to fill, the head values then overwrite bytes from index
// 0 on, and a non-negative last overwrites byte 31. For example key_bytes({0xec}, 0xff, 0x7f)
// gives 0xec, thirty 0xff bytes, then 0x7f, and key_bytes({}) gives 32 zero bytes. head must hold
// at most 32 values.
std::array<std::uint8_t, 32> key_bytes(std::initializer_list<int> head, int fill = 0, int last = -1) {
  std::array<std::uint8_t, 32> k{};
  k.fill(static_cast<std::uint8_t>(fill));
  std::size_t i = 0;
  for (int b : head) k[i++] = static_cast<std::uint8_t>(b);
  if (last >= 0) k[31] = static_cast<std::uint8_t>(last);
  return k;
}

TEST(Minisign, ReadsAndVerifiesWhatTheMinisignToolWrote) {
  auto key = minisign::parse_public_key(read_text(kFixtures / "minisign.pub"));
  ASSERT_TRUE(key) << key.error();
  // Pins how key_id_text renders the 8 id bytes read from the file the tool wrote.
  EXPECT_EQ(minisign::key_id_text(key->key_id), "687CF0CAA0AD5CF1");
  auto sig = minisign::parse_signature(read_text(kFixtures / "package.sh.minisig"));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(sig->prehashed) << "the tool signs the BLAKE2b-512 digest by default";

  auto package = read_bytes(kFixtures / "package.sh");
  // On success verify yields the trusted comment, so the text the fixture was signed with is
  // compared here.
  auto verified = minisign::verify(*key, read_text(kFixtures / "package.sh.minisig"), package);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, "fixture package for the update signature check");

  package.back() ^= 1;
  // Flipping the lowest bit of the last package byte must make the same signature fail.
  EXPECT_FALSE(minisign::verify(*key, read_text(kFixtures / "package.sh.minisig"), package));

  // The configured form is the Base64 of the whole key file: 152 characters.
  std::string file = read_text(kFixtures / "minisign.pub");
  // The configured form wraps the whole file text, comment line included, not just the key line.
  // 152 characters are 38 four-character groups, so the encoded file is 112 to 114 bytes long.
  std::string configured = minisign::base64_encode(bytes_of(file));
  EXPECT_EQ(configured.size(), 152u);
  auto decoded = minisign::decode_configured_key(configured);
  ASSERT_TRUE(decoded);
  // Decoding the configured form must reach the same 32 key bytes as parsing the file directly.
  EXPECT_EQ(decoded->key, key->key);
}

// The good inputs are full four-character groups with zero, one or two '=' pads. The bad ones are,
// in turn: a short group, a pad inside data, three pads, a character outside the alphabet, pads
// alone, and data after a pad. Each must give nullopt, never a partial result.
TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(minisign::base64_decode("TWFu"), bytes_of("Man"));
  EXPECT_EQ(minisign::base64_decode("TWE="), bytes_of("Ma"));
  EXPECT_EQ(minisign::base64_decode("TQ=="), bytes_of("M"));
  for (const char* bad : {"TWF", "TW=u", "T===", "TWE*", "====", "TQ==TWFu"})
    EXPECT_EQ(minisign::base64_decode(bad), std::nullopt) << bad;
}

TEST(Minisign, SmallOrderAndNonCanonicalKeysAreWeak) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    bool weak;
  };
  // Every listed case expects weak. The byte tables are used as given, and the key_bytes cases
  // differ only in bytes 0 and 31.
  const Case cases[] = {
      {"all zero (the placeholder's key)", key_bytes({}), true},
      {"the neutral element", key_bytes({1}), true},
      {"order 8",
       {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
        0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
       true},
      {"order 8, other sign",
       {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
        0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
       true},
      {"order 8, the other pair",
       {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
        0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
       true},
      {"order 2 (y = p - 1)", key_bytes({0xec}, 0xff, 0x7f), true},
      {"y = p, not canonical", key_bytes({0xed}, 0xff, 0x7f), true},
      {"y = p + 1, not canonical", key_bytes({0xee}, 0xff, 0x7f), true},
      {"zero with the sign bit set", key_bytes({}, 0, 0x80), true},
  };
  // The case name is streamed so that a failure says which key was misjudged.
  for (const auto& c : cases) EXPECT_EQ(minisign::is_weak_key(c.key), c.weak) << c.name;

  auto fixture = minisign::parse_public_key(read_text(kFixtures / "minisign.pub"));
  ASSERT_TRUE(fixture);
  EXPECT_FALSE(minisign::is_weak_key(fixture->key));
  // TestSigner draws a new Ed25519 key on each run, so this checks that a freshly made key is not
  // flagged.
  EXPECT_FALSE(minisign::is_weak_key(TestSigner().public_key()));
}

// Every refusal, and nothing written: the program file stays as it was and
// no temporary file is left beside it.
TEST(SelfUpdater, RefusesEveryPackageThatIsNotTheSignedOneAndWritesNothing) {
  // Both signers carry the same key id, because the TestSigner constructor always sets it, but
  // they hold different keys.
  TestSigner signer;
  TestSigner stranger;
  const auto package = bytes_of("#!/bin/sh\necho new\n");
  // good is a prehashed signature with the default trusted comment.
  const std::string good = signer.sign(package);

  // Splits the text at each newline, replaces the zero-based line `line`, and rejoins with a
  // newline after every line. In a minisign signature, index 2 is the trusted comment line. The
  // case below therefore changes the comment while keeping the global signature that covered the
  // old one.
  auto replace_line = [](std::string text, int line, const std::string& with) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      auto nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    lines[static_cast<std::size_t>(line)] = with;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  };
  auto tampered_package = package;
  // Byte 12 is the 'h' of "echo"; xoring it with 0x20 turns it into 'H', a one-bit change.
  tampered_package[12] ^= 0x20;
  // The signer's id bytes are 0xA0..0xA7, and xoring the first with 0xFF gives 0x5F. The file
  // written with other_id therefore carries a different id for the same key. key_id_text prints
  // the bytes last to first, so the expected error compares A7A6A5A4A3A2A1A0 with
  // A7A6A5A4A3A2A15F.
  minisign::KeyId other_id = signer.key_id();
  other_id[0] ^= 0xFF;
  std::string other_id_file = signer.public_key_file(other_id);

  struct Case {
    const char* name;
    std::string key;  // configured form
    std::string signature;
    std::vector<std::uint8_t> package;
    std::string error_start;
  };
  const Case cases[] = {
      {"tampered package", signer.configured_key(), good, tampered_package,
       "The update package does not match its signature"},
      {"tampered trusted comment", signer.configured_key(),
       replace_line(good, 2, "trusted comment: timestamp:1700000001\tfile:package"), package,
       "The trusted comment of the update signature does not match its signature"},
      {"signed by another key with the same id", signer.configured_key(), stranger.sign(package), package,
       "The update package does not match its signature"},
      {"key id differs",
       minisign::base64_encode(bytes_of(other_id_file)), good, package,
       "The update was signed with another key (key id A7A6A5A4A3A2A1A0, expected A7A6A5A4A3A2A15F)"},
      {"the built-in placeholder key", std::string(configured_public_key()), good, package,
       "The update public key is the built-in placeholder"},
      {"a small-order key", [] {
         // The bytes are 'E','d', the id bytes 1..8, then key bytes starting with 1. resize pads
         // to 42 = 2 + 8 + 32 with zeros, so the key is 1 followed by 31 zeros, the same bytes as
         // the neutral element case. It is then wrapped in a file and Base64-encoded twice, like a
         // real configured key.
         std::vector<std::uint8_t> raw = {'E', 'd', 1, 2, 3, 4, 5, 6, 7, 8, 1};
         raw.resize(42, 0);
         std::string file = "untrusted comment: weak\n" + minisign::base64_encode(raw) + "\n";
         return minisign::base64_encode(bytes_of(file));
       }(),
       good, package, "The update public key is a placeholder or a weak key"},
      {"not a signature", signer.configured_key(), "hello", package, "The update signature is not a minisign signature"},
      {"not a key", "bm90IGEga2V5", good, package, "The update public key is not a minisign public key"},
  };
  // Each case gets its own temporary directory that holds only the old program, so any leftover
  // file can be counted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("tarvex-updater-refuse");
    const fs::path program = dir.path() / "tarvex-uploader";
    { std::ofstream(program) << "old program"; }
    SelfUpdater updater(c.key, program);
    auto installed = updater.install(PendingUpdate{"0.7.0", c.signature, c.package});
    ASSERT_FALSE(installed);
    // Only the start of the error is compared, so any detail after it may vary.
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    EXPECT_EQ(read_text(program), "old program");
    // Exactly one entry must remain, the program itself, which shows that no temporary file was
    // left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(SelfUpdater, AcceptsBothSignatureForms) {
  TestSigner signer;
  const auto package = bytes_of("#!/bin/sh\necho new\n");
  // true signs the BLAKE2b-512 digest under the 'ED' tag, and false signs the raw bytes under
  // 'Ed'. install must accept both forms and write the package bytes unchanged.
  for (bool prehashed : {true, false}) {
    test_support::TempDir dir("tarvex-updater-forms");
    const fs::path program = dir.path() / "tarvex-uploader";
    { std::ofstream(program) << "old program"; }
    SelfUpdater updater(signer.configured_key(), program);
    TestSigner::Options options;
    options.prehashed = prehashed;
    auto installed = updater.install(PendingUpdate{"0.7.0", signer.sign(package, options), package});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_bytes(program), package);
  }
}

}  // namespace
}  // namespace tarvex::updater
