/*
 * Thin wrappers over OpenSSL's EVP interface: one-shot SHA-256 and MD5 through a shared digest
 * template, an incremental Sha256 that owns an EVP_MD_CTX for its whole lifetime, and lower-case
 * hex encoding. Random bytes come from RAND_bytes, with std::random_device as a fallback.
 * uuid_v4() chains random_bytes(), make_uuid_v4() and format_uuid() to build a version-4 UUID
 * string.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

namespace tarvex::crypto {

namespace {
// N is the output length the caller gives for `md`: 32 for SHA-256 and 16 for MD5.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t n) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, md, nullptr);
  return out;
}
}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) {
  return digest<16>(EVP_md5(), data.data(), data.size());
}

std::string hex(std::span<const std::uint8_t> data) {
  // Each byte becomes two characters, high nibble first: 0x3C gives "3c".
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex(sha256(data)); }

// The context is created and initialised once; update() may then be called any number of times
// before finish().
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  // Empty spans are skipped, so a span with a null data pointer does not reach OpenSSL.
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes returns 1 on success. Any other result falls back to std::random_device, one call
  // per byte, keeping the low eight bits.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  std::random_device rd;
  for (auto& b : out) b = static_cast<std::uint8_t>(rd());
}

void make_uuid_v4(std::span<std::uint8_t, 16> b) {
  // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
  // (the variant); all other bits stay as given. Example: 0xA7 at byte 6 becomes 0x47, and 0xFF at
  // byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
}

std::string format_uuid(std::span<const std::uint8_t, 16> b) {
  std::string h = hex(b);
  // The 32 hex digits are split 8-4-4-4-12, so the version digit comes first in the third group.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  make_uuid_v4(b);
  return format_uuid(b);
}

}  // namespace tarvex::crypto
