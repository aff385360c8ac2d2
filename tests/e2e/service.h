#pragma once
// The loopback stand-in for the web service as the end-to-end cases script
// it: a policy that takes every match, a token for whoever registers, no hash
// known yet, and every upload accepted.

#include <set>
#include <string>
#include <vector>

#include "common/fake_service.h"

namespace tarvex::e2e {

inline constexpr const char* kPatch = "/api/patch";
inline constexpr const char* kRegister = "/api/uploader/register";
inline constexpr const char* kCheck = "/api/upload-replay/check-hashes";
inline constexpr const char* kUpload = "/api/upload-replay";

inline void script_open_service(testing::FakeService& service) {
  service.always(kPatch, testing::Reply{200, R"({"cutoffPolicy":{"windowSize":10,"activeMajorPatch":"2.55.3",)"
                                             R"("minMajorPatch":"0.0.0","allowedMajorPatches":[],"allowedGameTypes":[],)"
                                             R"("maxFileSizeBytes":10485760,"uploadRatePerMinute":600,"version":"e2e-1"}})"});
  service.always(kRegister, testing::Reply{200, R"({"token":"e2e-token"})"});
  service.always(kCheck, testing::Reply{200, R"({"existingHashes":[],"existingFingerprints":[],"skippedHashes":[]})"});
  service.always(kUpload, testing::Reply{200, R"({"status":"success","message":"Uploaded"})"});
}

// The file names of the uploads the service received, in order.
inline std::vector<std::string> uploaded_names(const testing::FakeService& service) {
  std::vector<std::string> out;
  for (const auto& r : service.requests(kUpload)) {
    auto it = r.parts.find("file");
    out.push_back(it == r.parts.end() ? std::string("<no file part>") : it->second.filename);
  }
  return out;
}

}  // namespace tarvex::e2e
