/*
 * Scan tests use this to run one in-process upload pipeline. ScanHarness wires an in-memory
 * ledger, a HookedApi around the real service client, a policy service, the pipeline and its
 * upload queue. Each pipeline event passes through a sink that stores its name and written JSON in
 * the shared RecordedEvents, then calls that recorder's optional hook. run gives every scan a
 * fresh token and batch flags and drives it on the test runtime until it ends. Tests read results
 * from the recorder, the fake service's request counts and ledger rows.
 */
#pragma once
// A real upload pipeline for scan tests: the real ledger in memory, the real
// service client talking to a loopback test service, the real queue, and an
// event sink that records every event.


#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/fake_service.h"
#include "common/ledger_rows.h"
#include "common/service_paths.h"
#include "common/test_support.h"
#include "ledger/ledger.h"
#include "pipeline.h"
#include "policy.h"
#include "scan.h"

namespace tarvex::test_support {

// Forwards to the real client; lets a test act inside a call.
class HookedApi final : public tarvex_api::ServiceApi {
 public:
  explicit HookedApi(std::shared_ptr<tarvex_api::ServiceApi> inner) : inner_(std::move(inner)) {}
  std::function<void()> on_check_hashes;
  std::function<void(const tarvex_api::UploadAnswer&)> on_upload_answer;

  // The hook sees each answer after the real call returns and before the pipeline gets it, so a
  // test can cancel a scan mid-upload.
  rt::Task<tarvex_api::UploadAnswer> upload_replay(tarvex_api::UploadRequest request) override {
    auto call = inner_->upload_replay(std::move(request));
    tarvex_api::UploadAnswer a = co_await std::move(call);
    if (on_upload_answer) on_upload_answer(a);
    co_return a;
  }
  rt::Task<std::set<std::string>> preflight_check(std::vector<std::string> ids) override {
    return inner_->preflight_check(std::move(ids));
  }
  // The hook fires once the service's check reply has arrived but before the scan acts on it,
  // which lets tests cancel or adopt new rules at that exact point.
  rt::Task<tarvex_api::CheckHashesResult> check_hashes(std::vector<std::string> h,
                                                      std::vector<std::string> f) override {
    auto call = inner_->check_hashes(std::move(h), std::move(f));
    tarvex_api::CheckHashesResult r = co_await std::move(call);
    if (on_check_hashes) on_check_hashes();
    co_return r;
  }
  rt::Task<std::expected<std::optional<CutoffPolicy>, std::string>> fetch_cutoff_policy() override {
    return inner_->fetch_cutoff_policy();
  }
  rt::Task<std::expected<tarvex_api::LobbyScoutResponse, std::string>> lobby_scout_lookup(
      LobbyScoutRequest request) override {
    return inner_->lobby_scout_lookup(std::move(request));
  }
  std::vector<std::string> owner_toons() override { return inner_->owner_toons(); }
  rt::Task<std::expected<AccountStatus, std::string>> fetch_account_status() override {
    return inner_->fetch_account_status();
  }
  rt::Task<std::expected<PairingStart, std::string>> start_pairing() override { return inner_->start_pairing(); }
  rt::Task<std::expected<void, std::string>> disconnect_account() override { return inner_->disconnect_account(); }

 private:
  std::shared_ptr<tarvex_api::ServiceApi> inner_;
};

struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> all;  // name, payload JSON
  std::function<void(std::string_view, const json::Value&)> on_event;

  // Returns a copy taken under the lock, so callers can iterate while the sink keeps appending.
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lock(mutex);
    return all;
  }
  // Payloads come back in the order they were recorded.
  std::vector<std::string> named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, p] : get())
      if (n == name) out.push_back(p);
    return out;
  }
};

struct ScanHarness {
  explicit ScanHarness(std::size_t concurrency = 4, std::string policy_json = open_policy_json(),
                       std::shared_ptr<rt::Clock> clock = nullptr) {
    // The policy text is spliced in as raw JSON, so it must be a complete JSON value, or the patch
    // reply is malformed.
    service.always(kPatch, testing::Reply{200, R"({"cutoffPolicy":)" + policy_json + "}"});
    service.always(kRegister, testing::Reply{200, R"({"token":"tok"})"});
    service.always(kCheck, testing::Reply{200, R"({"existingHashes":[],"existingFingerprints":[],"skippedHashes":[]})"});
    service.always(kUpload, testing::Reply{200, R"({"status":"success","message":"Uploaded"})"});
    ledger = ledger::Ledger::open_in_memory(ledger::default_options()).value();
    auth = AuthState::new_isolated(dir.path() / "token");
    api = std::make_shared<HookedApi>(std::make_shared<tarvex_api::ApiClient>(auth, nullptr, rt.transport()));
    policy = std::make_shared<PolicyService>(std::nullopt, nullptr);
    UploadPipeline::Options options;
    options.tasks = rt.tasks.get_executor();
    options.blocking = rt.blocking.get_executor();
    options.clock = std::move(clock);
    // The lambda captures the shared_ptr by value, so the recorder lives as long as the sink. The
    // lock ends before on_event runs, so a hook may call get() without deadlocking on the
    // non-recursive mutex.
    auto sink = [ev = events](std::string_view name, const json::Value& payload) {
      {
        std::lock_guard lock(ev->mutex);
        ev->all.emplace_back(std::string(name), json::write(payload));
      }
      if (ev->on_event) ev->on_event(name, payload);
    };
    pipeline = UploadPipeline::create(ledger, api, policy, nullptr, sink, ActivityClock(), options);
    queue = UploadQueue::start(pipeline, concurrency);
  }
  // The queue, started on the pipeline, is released before the pipeline itself, while the runtime
  // member still exists.
  ~ScanHarness() {
    queue.reset();
    pipeline.reset();
  }

  scan::ScanOutcome run(std::vector<scan::FoundReplay> files) {
    // A new token replaces one a previous run may have cancelled, so reused harnesses start
    // uncancelled.
    token = rt::CancellationToken();
    flags = std::make_shared<BatchFlags>();
    return rt.run(scan::run_scan(std::move(files), pipeline, queue, token, flags));
  }

  // One text per ledger row, columns joined by "|" (NULL as "-"), by id.
  std::vector<std::string> rows(const std::string& columns, const std::string& where = "1") {
    return test_support::ledger_rows(*ledger, columns, where);
  }

  testing::Runtime rt;  // first: outlives everything that runs on it
  TempDir dir;
  testing::FakeService service;
  // Member initializers run before the constructor body, so the base URL already points at the
  // fake service when the ApiClient is built.
  EnvGuard origin{"TARVEX_API_BASE_URL", service.origin().c_str()};
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<HookedApi> api;
  std::shared_ptr<PolicyService> policy;
  std::shared_ptr<UploadPipeline> pipeline;
  std::shared_ptr<UploadQueue> queue;
  rt::CancellationToken token;
  std::shared_ptr<BatchFlags> flags;
};

}  // namespace tarvex::test_support
