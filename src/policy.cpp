#include "policy.h"

#include <array>

#include <openssl/evp.h>

#include "records.h"
#include "unicode.h"

namespace tarvex {

namespace {

constexpr std::array<std::string_view, 11> kKeys{
    "windowSize",       "activeMajorPatch",    "minMajorPatch", "allowedMajorPatches",
    "allowedGameTypes", "maxFileSizeBytes",    "uploadRatePerMinute",
    "maxClaimedToons",  "version",             "updatedAt",     "lastFetchedTimestamp"};

const json::RecordReader<CutoffPolicy>& reader() {
  static const auto r = [] {
    json::RecordReader<CutoffPolicy> rr("CutoffPolicy");
    rr.allow_array_form()
        .required("windowSize", &CutoffPolicy::windowSize)
        .required("activeMajorPatch", &CutoffPolicy::activeMajorPatch)
        .required("minMajorPatch", &CutoffPolicy::minMajorPatch)
        .required("allowedMajorPatches", &CutoffPolicy::allowedMajorPatches)
        .defaulted("allowedGameTypes", &CutoffPolicy::allowedGameTypes)
        .defaulted("maxFileSizeBytes", &CutoffPolicy::maxFileSizeBytes)
        .optional("uploadRatePerMinute", &CutoffPolicy::uploadRatePerMinute)
        .optional("maxClaimedToons", &CutoffPolicy::maxClaimedToons)
        .optional("version", &CutoffPolicy::version)
        .optional("updatedAt", &CutoffPolicy::updatedAt)
        .defaulted("lastFetchedTimestamp", &CutoffPolicy::lastFetchedTimestamp);
    return rr;
  }();
  return r;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

CutoffPolicy CutoffPolicy::default_policy() {
  CutoffPolicy p;
  p.windowSize = 10;
  p.activeMajorPatch = "2.57.0";
  p.minMajorPatch = "2.55.4";
  p.allowedMajorPatches = {"2.57.0",  "2.55.17", "2.55.16", "2.55.15", "2.55.14",
                           "2.55.13", "2.55.12", "2.55.10", "2.55.9",  "2.55.4"};
  p.allowedGameTypes = {"Storm League", "Quick Match", "ARAM"};
  p.maxFileSizeBytes = 10'485'760;
  p.uploadRatePerMinute = 50;
  p.maxClaimedToons = 10;
  return p;
}

json::Result<CutoffPolicy> CutoffPolicy::deserialize(const json::Value& v) { return reader().read(v); }

json::Result<std::optional<CutoffPolicy>> CutoffPolicy::deserialize_optional(const json::Value& v) {
  if (v.is_null()) return std::optional<CutoffPolicy>{};
  auto p = deserialize(v);
  if (!p) return std::unexpected(p.error());
  return std::optional<CutoffPolicy>(std::move(*p));
}

CutoffPolicyField CutoffPolicy::deserialize_field(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return static_cast<CutoffPolicyField>(i);
  return CutoffPolicyField::Unknown;
}

std::string CutoffPolicy::decision_version(const CutoffPolicy& policy) {
  if (policy.version) {
    std::string trimmed = unicode::trim(*policy.version);
    if (!trimmed.empty()) return trimmed;
  }
  json::Value v = json::Value::object();
  v.add("minMajorPatch", policy.minMajorPatch);
  v.add("allowedMajorPatches", policy.allowedMajorPatches);
  v.add("allowedGameTypes", policy.allowedGameTypes);
  v.add("maxFileSizeBytes", policy.maxFileSizeBytes);
  return "h:" + sha256_hex(json::write(v)).substr(0, 16);
}

json::Value to_json(const CutoffPolicy& p) {
  json::Value v = json::Value::object();
  v.add("windowSize", p.windowSize);
  v.add("activeMajorPatch", p.activeMajorPatch);
  v.add("minMajorPatch", p.minMajorPatch);
  v.add("allowedMajorPatches", p.allowedMajorPatches);
  v.add("allowedGameTypes", p.allowedGameTypes);
  v.add("maxFileSizeBytes", p.maxFileSizeBytes);
  v.add("uploadRatePerMinute", p.uploadRatePerMinute);
  v.add("maxClaimedToons", p.maxClaimedToons);
  v.add("version", p.version);
  v.add("updatedAt", p.updatedAt);
  v.add("lastFetchedTimestamp", p.lastFetchedTimestamp);
  return v;
}

SkipReason skip_reason_from_server_code(const std::optional<std::string>& code) {
  if (!code) return SkipReason::ServerSkipped;
  std::string c = unicode::trim(*code);
  if (c == "BRAWL") return SkipReason::Brawl;
  if (c == "UNSUPPORTED_PATCH") return SkipReason::UnsupportedPatch;
  if (c == "UNKNOWN_MODE") return SkipReason::UnknownMode;
  if (c == "DISALLOWED_MODE") return SkipReason::DisallowedMode;
  if (c == "NO_WINNER") return SkipReason::NoWinner;
  if (c == "TOO_LARGE") return SkipReason::TooLarge;
  return SkipReason::ServerSkipped;
}

}  // namespace tarvex
