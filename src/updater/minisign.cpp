/*
 * Parses minisign key and signature files and checks them with OpenSSL. Text is split into lines
 * and strict Base64 is decoded, then fixed-size fields are cut out of the decoded bytes. verify
 * stops at the first failure, in this order: weak key, parse, key id, Ed25519 over the package or
 * its BLAKE2b-512 digest, then Ed25519 over the signature followed by the trusted comment. The
 * weak-key test decodes the key as a curve point with BIGNUM arithmetic and doubles it three
 * times.
 */
#include "updater/minisign.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace tarvex::updater::minisign {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Index in the standard Base64 alphabet; -1 for anything else, including '=', which base64_decode
// handles before calling this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits on '\n', drops a trailing '\r' from each line and then trailing empty lines, so
// "a\r\nb\n\n" gives the lines a and b; empty lines in between are kept and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  // The key is loaded as a raw Ed25519 public key; Ed25519 takes no separate digest, hence the
  // null digest in the init and the one-shot EVP_DigestVerify. Any failure, not only a bad
  // signature, gives false.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
    return std::nullopt;
  return out;
}

// --- Ed25519 point arithmetic, just enough to find small-order keys --------

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() { return Bn(BN_new(), &BN_free); }

struct Curve {
  Bn p = bn();
  Bn d = bn();
  BN_CTX* ctx = BN_CTX_new();
  Curve() {
    // p = 2^255 - 19, d = -121665 / 121666 mod p
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    Bn num = bn(), den = bn();
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx);
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx);
  }
  ~Curve() { BN_CTX_free(ctx); }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
};

struct Point {
  Bn x = bn();
  Bn y = bn();
};

// Twisted Edwards addition with a = -1; complete for this curve, so it also
// doubles.
bool add(const Curve& c, const Point& a, const Point& b, Point& out) {
  Bn x1y2 = bn(), y1x2 = bn(), y1y2 = bn(), x1x2 = bn(), t = bn(), num = bn(), den = bn(), one = bn();
  BN_one(one.get());
  // The four cross products feed both coordinates, and t = d x1 x2 y1 y2 is shared by both
  // denominators; the + x1 x2 in y3 is -a x1 x2 with a = -1.
  bool ok = BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), c.p.get(), c.ctx) &&
            BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), c.p.get(), c.ctx) &&
            BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), c.p.get(), c.ctx) &&
            BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), c.p.get(), c.ctx) &&
            BN_mod_mul(t.get(), x1x2.get(), y1y2.get(), c.p.get(), c.ctx) &&
            BN_mod_mul(t.get(), t.get(), c.d.get(), c.p.get(), c.ctx);
  // Any failing BIGNUM call, including an inverse of a zero denominator, makes the addition fail,
  // which is_weak_key counts as weak.
  if (!ok) return false;
  // x3 = (x1 y2 + y1 x2) / (1 + t)
  if (!BN_mod_add(num.get(), x1y2.get(), y1x2.get(), c.p.get(), c.ctx) ||
      !BN_mod_add(den.get(), one.get(), t.get(), c.p.get(), c.ctx) ||
      !BN_mod_inverse(den.get(), den.get(), c.p.get(), c.ctx) ||
      !BN_mod_mul(out.x.get(), num.get(), den.get(), c.p.get(), c.ctx))
    return false;
  // y3 = (y1 y2 + x1 x2) / (1 - t)
  if (!BN_mod_add(num.get(), y1y2.get(), x1x2.get(), c.p.get(), c.ctx) ||
      !BN_mod_sub(den.get(), one.get(), t.get(), c.p.get(), c.ctx) ||
      !BN_mod_inverse(den.get(), den.get(), c.p.get(), c.ctx) ||
      !BN_mod_mul(out.y.get(), num.get(), den.get(), c.p.get(), c.ctx))
    return false;
  return true;
}

// The point of an encoding; none when it is not a canonical encoding of a
// curve point.
std::optional<Point> decode_point(const Curve& c, const std::array<std::uint8_t, 32>& enc) {
  std::array<std::uint8_t, 32> ybytes = enc;
  // The top bit of the last byte holds the parity of x; the other 255 bits are y, little-endian,
  // and y must be below p.
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7F;
  Point pt;
  if (!BN_lebin2bn(ybytes.data(), static_cast<int>(ybytes.size()), pt.y.get())) return std::nullopt;
  if (BN_cmp(pt.y.get(), c.p.get()) >= 0) return std::nullopt;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), one = bn(), check = bn();
  BN_one(one.get());
  if (!BN_mod_sqr(y2.get(), pt.y.get(), c.p.get(), c.ctx) || !BN_mod_sub(u.get(), y2.get(), one.get(), c.p.get(), c.ctx) ||
      !BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), c.ctx) ||
      !BN_mod_add(v.get(), v.get(), one.get(), c.p.get(), c.ctx) ||
      !BN_mod_inverse(v.get(), v.get(), c.p.get(), c.ctx) || !BN_mod_mul(x2.get(), u.get(), v.get(), c.p.get(), c.ctx))
    return std::nullopt;
  // When x^2 is 0 the only root is 0, which is even, so a set sign bit cannot match it.
  if (BN_is_zero(x2.get())) {
    if (sign) return std::nullopt;  // "-0" is not canonical
    BN_zero(pt.x.get());
    return pt;
  }
  if (!BN_mod_sqrt(pt.x.get(), x2.get(), c.p.get(), c.ctx)) return std::nullopt;
  // Squaring the root back rejects a y whose x^2 is no square mod p, that is, a y with no point on
  // the curve.
  if (!BN_mod_sqr(check.get(), pt.x.get(), c.p.get(), c.ctx) || BN_cmp(check.get(), x2.get()) != 0)
    return std::nullopt;
  // Of the two roots x and p - x one is odd and one even; the one whose parity matches the sign
  // bit is kept.
  if (BN_is_odd(pt.x.get()) != static_cast<int>(sign)) BN_sub(pt.x.get(), c.p.get(), pt.x.get());
  return pt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding is required, so the length must be a multiple of 4; four characters make three bytes,
  // which sets the reserve.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = text[i + static_cast<std::size_t>(k)];
      // '=' is accepted only in the third or fourth place of the final group, and only '=' may
      // follow it: two characters and "==" yield one byte, three characters and "=" yield two.
      if (ch == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(ch);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    // Leftover input is padded: 4 bytes give one full group plus two characters and "==", 8
    // characters in all.
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
  }
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Walks the id backwards, so bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // A two-line file loses its untrusted comment; exactly one line must remain.
  if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX)) lines.erase(lines.begin());
  if (lines.size() != 1) return std::unexpected(std::string("The update public key is not a minisign public key"));
  auto raw = base64_decode(lines[0]);
  // 42 bytes: two algorithm bytes, the 8-byte key id, then the 32-byte key, copied out in that
  // order below.
  if (!raw || raw->size() != 42) return std::unexpected(std::string("The update public key is not a minisign public key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("The update public key uses an unsupported signature algorithm"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> decode_configured_key(std::string_view base64_of_file) {
  // The configured value is Base64 of the whole file, whose key line is itself Base64, so decoding
  // happens twice.
  auto file = base64_decode(base64_of_file);
  if (!file) return std::unexpected(std::string("The update public key is not valid Base64"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const std::string malformed = "The update signature is not a minisign signature";
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
    return std::unexpected(malformed);
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The signature line must decode to 74 bytes (2 algorithm, 8 key id, 64 signature) and the
  // comment signature line to 64.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(malformed);
  Signature s;
  // Upper-case D marks the prehashed form and lower-case d the legacy form; any other pair is
  // refused.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
  else return std::unexpected(std::string("The update signature uses an unsupported signature algorithm"));
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  // The text after the prefix, byte for byte, is what verify checks the global signature against.
  s.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

bool is_weak_key(const std::array<std::uint8_t, 32>& key) {
  const Curve curve;  // per call: a BN_CTX must not be shared between threads
  auto point = decode_point(curve, key);
  if (!point) return true;
  Point acc;
  // Point holds unique_ptrs and cannot be copied, so the coordinates are copied with BN_copy.
  BN_copy(acc.x.get(), point->x.get());
  BN_copy(acc.y.get(), point->y.get());
  // Three doublings turn P into 8P; a failing addition is treated as a weak key.
  for (int i = 0; i < 3; ++i) {
    Point doubled;
    if (!add(curve, acc, acc, doubled)) return true;
    acc = std::move(doubled);
  }
  // 8P is the neutral element (0, 1) exactly when P's order divides 8.
  return BN_is_zero(acc.x.get()) && BN_is_one(acc.y.get());
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_text,
                                               std::span<const std::uint8_t> message) {
  if (is_weak_key(key.key))
    return std::unexpected(std::string(
        "The update public key is a placeholder or a weak key; refusing to trust any update signed for it"));
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // Compared before any signature work, so a package signed with another key gets an error naming
  // both ids.
  if (sig->key_id != key.key_id)
    return std::unexpected(fmt::format("The update was signed with another key (key id {}, expected {})",
                                       key_id_text(sig->key_id), key_id_text(key.key_id)));
  bool ok = false;
  // The prehashed form signs the 64-byte BLAKE2b-512 digest, so the package is hashed first; a
  // failed hash fails the check.
  if (sig->prehashed) {
    auto digest = blake2b512(message);
    ok = digest && ed25519_verify(key.key, sig->signature, *digest);
  } else {
    ok = ed25519_verify(key.key, sig->signature, message);
  }
  if (!ok) return std::unexpected(std::string("The update package does not match its signature"));
  // The global signature covers the 64 signature bytes followed by the trusted comment, tying the
  // comment to this package signature.
  std::vector<std::uint8_t> bound(sig->signature.begin(), sig->signature.end());
  bound.insert(bound.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(key.key, sig->global_signature, bound))
    return std::unexpected(std::string("The trusted comment of the update signature does not match its signature"));
  return sig->trusted_comment;
}

}  // namespace tarvex::updater::minisign
