#pragma once
// Reading and checking minisign public keys and signatures with OpenSSL:
// Ed25519 over the package (legacy form) or over its BLAKE2b-512 digest
// (prehashed form), plus the signature that binds the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the package's BLAKE2b-512 digest was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// Strict Base64 (standard alphabet, padding required); none when malformed.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The key id as minisign prints it: upper-case hex, last byte first.
std::string key_id_text(const KeyId& id);

// A public-key file ("untrusted comment: ..." then the key line), or the key
// line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The configured form: Base64 of a whole public-key file.
std::expected<PublicKey, std::string> decode_configured_key(std::string_view base64_of_file);
// A .minisig file: untrusted comment, signature line, trusted comment,
// comment signature line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Whether the 32 bytes encode an Ed25519 point whose order divides 8 (the
// all-zero key among them). Such a key lets forged signatures pass, so it is
// never trusted. Also true for bytes that are no canonical point encoding.
bool is_weak_key(const std::array<std::uint8_t, 32>& key);

// Checks the signature of `message` against the key: key id, signature of
// the package (or of its digest), signature of the trusted comment. Returns
// the trusted comment. A weak key is refused before anything is checked.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                               std::span<const std::uint8_t> message);

}  // namespace tarvex::updater::minisign
