#pragma once
// The service paths the loopback test services answer, and a cutoff policy
// that lets every match of any mode and patch through.

#include <cstdint>
#include <string>

namespace tarvex::test_support {

inline constexpr const char* kPatch = "/api/patch";
inline constexpr const char* kCheck = "/api/upload-replay/check-hashes";
inline constexpr const char* kUpload = "/api/upload-replay";
inline constexpr const char* kRegister = "/api/uploader/register";
inline constexpr const char* kScout = "/api/players/lobby-scout";

// Takes every match of any mode and patch, files up to `max_bytes`.
inline std::string open_policy_json(const std::string& version = "open-1", std::uint64_t max_bytes = 10485760) {
  return R"({"windowSize":10,"activeMajorPatch":"2.55.3","minMajorPatch":"0.0.0","allowedMajorPatches":[],)"
         R"("allowedGameTypes":[],"maxFileSizeBytes":)" +
         std::to_string(max_bytes) + R"(,"uploadRatePerMinute":600,"version":")" + version + R"("})";
}

}  // namespace tarvex::test_support
