#pragma once
// The loopback stand-in for the web service as the end-to-end cases script
// it. `LoopbackService` behaves like the real one where it matters for not
// losing or doubling a replay: it hands out install tokens and refuses
// revoked ones, keeps every accepted replay by its SHA-256 and answers a
// second copy as a duplicate, and tells the hash check what it holds. Faults
// are queued on its scripted service (`fake().on(path, reply)`): a queued
// reply is answered before the service's own logic, and a replay answered
// by a fault is not kept.

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fake_service.h"
#include "common/service_paths.h"
#include "json/json.h"
#include "platform/crypto.h"

namespace tarvex::e2e {

using test_support::kCheck;
using test_support::kPatch;
using test_support::kRegister;
using test_support::kUpload;
inline constexpr const char* kAccount = "/api/uploader/me";

inline void script_open_service(testing::FakeService& service) {
  service.always(kPatch, testing::Reply{200, R"({"cutoffPolicy":)" + test_support::open_policy_json("e2e-1") + "}"});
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

// One replay the service accepted and kept.
struct StoredReplay {
  std::string sha256;
  std::string file_name;
  std::string owner_toon;
};

class LoopbackService {
 public:
  LoopbackService() {
    fake_.always(kPatch, testing::Reply{200, R"({"cutoffPolicy":)" + test_support::open_policy_json("e2e-1") + "}"});
    fake_.respond(kRegister, [this](const testing::Recorded&) {
      std::lock_guard lock(mutex_);
      const std::string token = token_text(++issued_);
      valid_.insert(token);
      // `add` hands back the member it added, so the object is built apart.
      auto body = json::Value::object();
      body.add("token", token);
      return testing::Reply{200, json::write(body)};
    });
    fake_.respond(kCheck, [this](const testing::Recorded& r) {
      if (!authorized(r)) return unauthorized();
      auto body = json::parse(r.body);
      auto existing = json::Value::array();
      std::lock_guard lock(mutex_);
      if (body && body->is_object())
        if (const auto* hashes = body->find("hashes"); hashes && hashes->is_array())
          for (const auto& h : hashes->as_array())
            if (h.is_string() && stored_.count(h.as_string())) existing.push(h.as_string());
      // add() hands back the member it added, so the object is built in steps.
      json::Value answer = json::Value::object();
      answer.add("existingHashes", std::move(existing));
      answer.add("existingFingerprints", json::Value::array());
      answer.add("skippedHashes", json::Value::array());
      return testing::Reply{200, json::write(answer)};
    });
    fake_.respond(kUpload, [this](const testing::Recorded& r) {
      if (auto down = outage()) return *down;
      if (!authorized(r)) return unauthorized();
      auto file = r.parts.find("file");
      if (file == r.parts.end()) return testing::Reply{400, R"({"status":"error","message":"no file part"})"};
      const std::string sha = crypto::sha256_hex(std::string_view(file->second.content));
      std::lock_guard lock(mutex_);
      if (stored_.count(sha)) return testing::Reply{200, R"({"status":"duplicate","message":"Already uploaded"})"};
      auto toon = r.parts.find("ownerToon");
      stored_.emplace(sha, StoredReplay{sha, file->second.filename, toon == r.parts.end() ? "" : toon->second.content});
      testing::Reply ok{200, R"({"status":"success","message":"Uploaded"})"};
      ok.delay = std::exchange(stall_kept_, std::chrono::milliseconds(0));
      return ok;
    });
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // The scripted service underneath: faults, and every request it received.
  testing::FakeService& fake() { return fake_; }
  const testing::FakeService& fake() const { return fake_; }
  std::string origin() const { return fake_.origin(); }

  // Every token handed out so far is refused from now on (the service
  // revoked the installation's token); a new registration gets a fresh one.
  void revoke_tokens() {
    std::lock_guard lock(mutex_);
    valid_.clear();
  }
  // Every upload is answered with `reply` until `recover()` (an outage of
  // the upload path alone: tokens and the hash check keep working); a replay
  // answered so is not kept.
  void fail_uploads(testing::Reply reply) {
    std::lock_guard lock(mutex_);
    outage_ = std::move(reply);
  }
  // The installation's daily quota is used up: every upload from now on is
  // refused with the quota answer (sent after `delay`) until `recover()`.
  void quota_reached(const std::string& message, std::chrono::milliseconds delay = {}) {
    json::Value body = json::Value::object();
    body.add("success", false);
    body.add("code", "DAILY_QUOTA");
    body.add("message", message);
    testing::Reply reply{429, json::write(body)};
    reply.delay = delay;
    fail_uploads(std::move(reply));
  }
  void recover() {
    std::lock_guard lock(mutex_);
    outage_.reset();
  }
  // The next replay the service keeps is answered only after `delay`: the
  // service has the bytes while the uploader still waits for the answer.
  void stall_next_kept(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    stall_kept_ = delay;
  }

  std::vector<std::string> tokens_issued() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (int i = 1; i <= issued_; ++i) out.push_back(token_text(i));
    return out;
  }

  // The replays kept, by SHA-256.
  std::map<std::string, StoredReplay> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // The SHA-256 of each upload request's file part, in the order received
  // (faulted and duplicate answers included).
  std::vector<std::string> upload_hashes() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests(kUpload)) {
      auto it = r.parts.find("file");
      out.push_back(it == r.parts.end() ? std::string() : crypto::sha256_hex(std::string_view(it->second.content)));
    }
    return out;
  }

 private:
  // Responders run under the scripted service's lock; `mutex_` guards the
  // state the test reads meanwhile.
  bool authorized(const testing::Recorded& r) {
    std::lock_guard lock(mutex_);
    auto header = r.header("Authorization");
    return header && header->starts_with("Bearer ") && valid_.count(header->substr(7));
  }
  std::optional<testing::Reply> outage() {
    std::lock_guard lock(mutex_);
    return outage_;
  }
  // Mixed-case runs that no log line, path or hash holds by chance, so that
  // a case can look for any four characters of a token.
  static std::string token_text(int n) {
    const std::string k = std::to_string(n);
    return "Qz" + k + "XwKjVbPyHm" + k + "RtLg";
  }
  static testing::Reply unauthorized() {
    return testing::Reply{401, R"({"status":"unauthorized","code":"INVALID_TOKEN","message":"Invalid install token"})"};
  }

  mutable std::mutex mutex_;
  int issued_ = 0;
  std::set<std::string> valid_;
  std::map<std::string, StoredReplay> stored_;
  std::optional<testing::Reply> outage_;
  std::chrono::milliseconds stall_kept_{0};
  // Last, so that it stops answering before the state above goes away.
  testing::FakeService fake_;
};

}  // namespace tarvex::e2e
