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

// Fills `out` from the system's cryptographic source; when that is missing
// altogether, from std::random_device rather than handing out constant bytes.
void random_bytes(std::span<std::uint8_t> out);
// Sets the version and variant bits of 16 random bytes in place.
void make_uuid_v4(std::span<std::uint8_t, 16> bytes);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from 16 bytes (their bits taken as given).
std::string format_uuid(std::span<const std::uint8_t, 16> bytes);
std::string uuid_v4();

}  // namespace tarvex::crypto
