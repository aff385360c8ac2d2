#pragma once
// Digests, random bytes and version-4 UUIDs on OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::crypto {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);
// Lower-case hexadecimal text of the bytes.
std::string hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece, for files hashed as they are read.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Fills `out` from the system's cryptographic source; when that is missing
// altogether, from std::random_device rather than handing out constant bytes.
void random_bytes(std::span<std::uint8_t> out);
// Sets the version and variant bits of 16 random bytes in place.
void make_uuid_v4(std::span<std::uint8_t, 16> bytes);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from 16 bytes (their bits taken as given).
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);
std::string uuid_v4();

}  // namespace tarvex::crypto
