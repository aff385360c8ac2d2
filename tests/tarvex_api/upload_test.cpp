/*
 * Drives upload_replay against a loopback FakeService that records every request, and checks the
 * multipart form, the headers, how the uploader token is obtained and renewed through the shared
 * AuthState, and how each service answer becomes an UploadAnswer. SetUp points TARVEX_API_BASE_URL
 * at the fixture's service, so each upload goes there unless a test resets the variable first. The
 * AuthState keeps its token in a file under a per-test temporary directory, and TearDown removes
 * that directory. Replies queued with on() are used once each, in order, while always() answers
 * every time. rt.sleeps lists the back-off pauses an upload took, so tests can check retry timing.
 */
#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include "../common/fake_service.h"
#include "../common/self_signed.h"
#include "unicode.h"

namespace tarvex::tarvex_api {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

// Paths the fake service routes by; requests(path) and count(path) read back what arrived at each
// one.
constexpr const char* kUpload = "/api/upload-replay";
constexpr const char* kRegister = "/api/uploader/register";

// The token is pasted into the JSON as it is, so callers pass plain text such as tok-1.
Reply token_reply(const std::string& token) { return Reply{200, R"({"token":")" + token + R"("})"}; }
// A 200 whose body status field, not the HTTP code, gives UploadStatus::queued("Queued!"); a later
// test shows a 200 carrying status forbidden becomes forbidden.
Reply queued() { return Reply{200, R"({"status":"queued","message":"Queued!"})"}; }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::temp_dir("upload");
    // Set before any upload, because the upload reads its base URL from this variable; tests that
    // switch services set it again before calling upload.
    testing::set_env("TARVEX_API_BASE_URL", service.origin());
    // Each test gets its own AuthState that persists its token to dir/token; one test checks that
    // this file is gone once the token is forgotten.
    auth = AuthState::new_isolated(dir / "token");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Builds the same replay request every time; owner, when given, becomes the ownerToon form part.
  UploadRequest request(std::optional<std::string> owner = std::nullopt) {
    UploadRequest r;
    r.file_name = "Match 1.StormReplay";
    r.file_hash = std::string(64, 'a');
    r.owner_toon = std::move(owner);
    // The explicit length keeps the bytes after the embedded NUL, which the C-string constructor
    // would drop, so the form has to carry binary content unchanged.
    r.contents = testing::bytes(std::string("MPQ\x1B replay bytes \0\xFF end", 23));
    return r;
  }

  // Runs one upload_replay to completion on rt with a new transport of the given timeout; auth is
  // shared between calls, so a token or block left by one call is seen by the next.
  UploadAnswer upload(std::vector<std::string> toons = {}, std::optional<std::string> owner = std::nullopt,
                      std::chrono::milliseconds timeout = 5000ms) {
    // request is built here on each call, so every attempt starts from the same bytes.
    return rt.run(upload_replay(rt.transport(timeout), auth, std::move(toons), request(std::move(owner))));
  }

  // Loopback service whose origin SetUp exports; each test sets its replies.
  FakeService service;
  // Runs coroutines, builds transports and records back-off sleeps.
  testing::Runtime rt;
  std::filesystem::path dir;
  // Passed to every upload_replay; tests seed it with persist_token and afterwards read its token,
  // block state and re-registration time.
  std::shared_ptr<AuthState> auth;
};

// No token is stored, so the upload registers first and then posts the form with the bearer it got
// back.
TEST_F(UploadTest, SendsTheMultipartFormWithTheServiceHeaders) {
  service.on(kRegister, token_reply("tok-1")).on(kUpload, queued());
  UploadAnswer a = upload({}, "1-Hero-1-111");
  EXPECT_EQ(a.status, UploadStatus::queued("Queued!"));
  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  const auto& r = uploads[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("x-uploader-client"), "tarvex-uploader");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("User-Agent"), "tarvex-uploader/0.6.1");
  ASSERT_TRUE(r.parts.contains("file"));
  EXPECT_EQ(r.parts.at("file").filename, "Match 1.StormReplay");
  EXPECT_EQ(r.parts.at("file").content_type, "application/octet-stream");
  EXPECT_EQ(r.parts.at("file").content, std::string("MPQ\x1B replay bytes \0\xFF end", 23));
  ASSERT_TRUE(r.parts.contains("ownerToon"));
  EXPECT_EQ(r.parts.at("ownerToon").content, "1-Hero-1-111");
  // ownerToon is a plain field, not a file part, so it has no filename.
  EXPECT_TRUE(r.parts.at("ownerToon").filename.empty());
  // Registration carries no client header and no bearer, and offers the toon.
  auto reg = service.requests(kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg[0].header("x-uploader-client"));
  EXPECT_FALSE(reg[0].header("Authorization"));
  // ownerToons lists the owner toon even though the toons argument is empty.
  EXPECT_EQ(reg[0].body,
            R"({"kind":"desktop","clientVersion":"0.6.1","platform":"linux-x86_64","ownerToons":["1-Hero-1-111"]})");
}

// The form is read from the request as it is sent, so a redirect that asks
// for the body again must rewind it, not send a short or empty copy.
TEST_F(UploadTest, ARedirectedUploadSendsTheWholeFormAgain) {
  constexpr const char* kMoved = "/api/upload-replay-moved";
  service.on(kRegister, token_reply("tok-1"))
      .on(kUpload, Reply{307, "", "text/plain", {{"Location", service.origin() + kMoved}}})
      .on(kMoved, queued());
  UploadAnswer a = upload({}, "1-Hero-1-111");
  EXPECT_EQ(a.status, UploadStatus::queued("Queued!"));
  EXPECT_EQ(service.requests(kUpload).size(), 1u);  // answered by the redirect, not by a retry
  // The moved path has to receive the whole file, including the bytes after the NUL.
  auto moved = service.requests(kMoved);
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_TRUE(moved[0].parts.contains("file"));
  EXPECT_EQ(moved[0].parts.at("file").content, std::string("MPQ\x1B replay bytes \0\xFF end", 23));
  ASSERT_TRUE(moved[0].parts.contains("ownerToon"));
  EXPECT_EQ(moved[0].parts.at("ownerToon").content, "1-Hero-1-111");
}

// Both uploads share one transport and one auth, and registration is held back 200 ms, so both
// need a token while the single registration is still in flight.
TEST_F(UploadTest, ConcurrentUploadsRegisterOnce) {
  service.on(kRegister, Reply{200, R"({"token":"tok-shared"})", "application/json", {}, 200ms});
  service.always(kUpload, queued());
  auto t = rt.transport();
  auto f1 = boost::asio::co_spawn(rt.tasks, upload_replay(t, auth, {}, request()), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(rt.tasks, upload_replay(t, auth, {}, request()), boost::asio::use_future);
  EXPECT_EQ(f1.get().status.kind(), UploadStatus::Kind::Queued);
  EXPECT_EQ(f2.get().status.kind(), UploadStatus::Kind::Queued);
  // Only one registration reaches the service, and both uploads carry its token.
  EXPECT_EQ(service.count(kRegister), 1u);
  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) EXPECT_EQ(u.header("Authorization"), "Bearer tok-shared");
}

// The stored token is refused once; upload_replay registers again and retries at once, so
// rt.sleeps stays empty.
TEST_F(UploadTest, A401ReRegistersOnceWithoutBackOff) {
  auth->persist_token("old-token");
  // Queued in order: the first post gets 401 and the second gets queued.
  service.on(kUpload, Reply{401, ""}).on(kUpload, queued()).on(kRegister, token_reply("new-token"));
  UploadAnswer a = upload();
  EXPECT_EQ(a.status, UploadStatus::queued("Queued!"));
  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(uploads[1].header("Authorization"), "Bearer new-token");
  EXPECT_TRUE(rt.sleeps.empty());
  // The new token replaces the old one in auth.
  EXPECT_EQ(auth->token(), "new-token");
}

// Every post gets 401: the first leads to one re-registration, and the second ends the call as
// unauthorized with the service's message.
TEST_F(UploadTest, ASecond401GivesUnauthorizedAndAsksTheGateOnce) {
  auth->persist_token("old-token");
  service.always(kUpload, Reply{401, R"({"message":"token revoked"})"}).always(kRegister, token_reply("new-token"));
  // A fixed clock of 10,000,000 ms lets the test read back the moment the gate allowed the
  // re-registration.
  std::uint64_t clock = 10'000'000;
  auth->set_clock([&clock] { return clock; });
  UploadAnswer a = upload();
  EXPECT_EQ(a.status, UploadStatus::unauthorized("token revoked"));
  EXPECT_EQ(service.count(kUpload), 2u);
  EXPECT_EQ(service.count(kRegister), 1u);
  EXPECT_EQ(auth->last_reregistration_ms(), 10'000'000u);
  // An unauthorized answer carries no retry pause.
  EXPECT_FALSE(a.retry_after_secs);
}

// The gate allows one re-registration now; 3,599,999 ms later, just under an hour, it still
// refuses, so the 401 is not retried.
TEST_F(UploadTest, A401SoonAfterAReRegistrationIsNotRetried) {
  std::uint64_t clock = 10'000'000;
  auth->set_clock([&clock] { return clock; });
  ASSERT_TRUE(auth->allow_reregistration());  // an earlier one, just now
  clock += 3'599'999;
  auth->persist_token("tok");
  service.always(kUpload, Reply{401, ""});
  UploadAnswer a = upload();
  // With no service message, the default text is used.
  EXPECT_EQ(a.status, UploadStatus::unauthorized("Unauthorized uploader token"));
  EXPECT_EQ(service.count(kUpload), 1u);
  EXPECT_EQ(service.count(kRegister), 0u);
  EXPECT_FALSE(auth->token());  // the gate forgets the token all the same
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));
}

// HTTP 426 marks the install as needing an upgrade and stores the message; the second upload
// answers from that stored state without sending anything.
TEST_F(UploadTest, ForbiddenBlocksTheInstallAndLaterUploadsSendNothing) {
  auth->persist_token("tok");
  service.on(kUpload, Reply{426, R"({"message":"Please update"})"});
  UploadAnswer a = upload();
  EXPECT_EQ(a.status, UploadStatus::forbidden("Please update"));
  EXPECT_TRUE(a.upgrade_required);
  EXPECT_TRUE(auth->upgrade_required());
  EXPECT_EQ(auth->blocked_message(), "Please update");

  UploadAnswer later = upload();
  EXPECT_EQ(later.status, UploadStatus::forbidden("Please update"));
  EXPECT_TRUE(later.upgrade_required);
  EXPECT_EQ(service.count(kUpload), 1u);
}

// A forbidden status with an empty message is still reported, but it is not stored as a block.
TEST_F(UploadTest, ForbiddenWithAnEmptyMessageLeavesTheInstallUnmarked) {
  auth->persist_token("tok");
  service.on(kUpload, Reply{200, R"({"status":"forbidden","message":""})"});
  EXPECT_EQ(upload().status, UploadStatus::forbidden(""));
  EXPECT_FALSE(auth->blocked_message());
}

TEST_F(UploadTest, PausesQuotaAndOutagesEndTheCallAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    UploadStatus status;
    std::optional<std::uint64_t> pause;
    bool quota;
  };
  // Formats an HTTP date s seconds after the floored rt.fixed_now for a date-form Retry-After;
  // HTTP dates hold whole seconds, and the date case expects 39 for a date 40 s ahead.
  auto date_in = [this](std::chrono::seconds s) {
    auto t = std::chrono::floor<std::chrono::seconds>(rt.fixed_now) + s;
    return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(t));
  };
  // Without Retry-After, a 429 pauses 30 s and a 503 pauses 15 s; the daily quota ignores the
  // header, gives no pause and sets daily_quota; a 413 becomes a TooLarge skip.
  const std::vector<Case> cases = {
      {"429 seconds", Reply{429, "", "text/plain", {{"Retry-After", "120"}}}, UploadStatus::rate_limited("Rate limited (HTTP 429)"),
       120, false},
      {"429 no header", Reply{429, ""}, UploadStatus::rate_limited("Rate limited (HTTP 429)"), 30, false},
      {"429 date", Reply{429, "", "text/plain", {{"Retry-After", date_in(40s)}}},
       UploadStatus::rate_limited("Rate limited (HTTP 429)"), 39, false},
      {"daily quota ignores Retry-After", Reply{429, R"({"code":"DAILY_QUOTA","message":"Quota"})", "application/json",
                                                {{"Retry-After", "120"}}},
       UploadStatus::rate_limited("Quota"), std::nullopt, true},
      {"503 without header", Reply{503, ""}, UploadStatus::error("Service unavailable (HTTP 503)"), 15, false},
      {"503 with header", Reply{503, "down", "text/plain", {{"Retry-After", "5"}}}, UploadStatus::error("down"), 5,
       false},
      {"413", Reply{413, "too big"}, UploadStatus::skipped(SkipReason::TooLarge), std::nullopt, false},
  };
  auth->persist_token("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // on() queues one reply per case, so each upload uses only its own case's reply.
    service.on(kUpload, c.reply);
    std::size_t before = service.count(kUpload);
    UploadAnswer a = upload();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.retry_after_secs, c.pause);
    EXPECT_EQ(a.daily_quota, c.quota);
    // Each case sends exactly once: none of these answers is retried.
    EXPECT_EQ(service.count(kUpload), before + 1);
  }
  // No case slept in any way, including between attempts.
  EXPECT_TRUE(rt.sleeps.empty());
}

// A 500 is retried, for three attempts in all, with growing pauses of 2000–2500 ms and then
// 4000–5000 ms; the final answer asks for a 10 s pause.
TEST_F(UploadTest, ServerErrorsAreRetriedWithBackOff) {
  auth->persist_token("tok");
  service.always(kUpload, Reply{500, ""});
  UploadAnswer a = upload();
  EXPECT_EQ(a.status, UploadStatus::error("HTTP 500"));
  EXPECT_EQ(a.retry_after_secs, 10u);
  EXPECT_EQ(service.count(kUpload), 3u);
  ASSERT_EQ(rt.sleeps.size(), 2u);
  EXPECT_GE(rt.sleeps[0], 2000ms);
  EXPECT_LE(rt.sleeps[0], 2500ms);
  EXPECT_GE(rt.sleeps[1], 4000ms);
  EXPECT_LE(rt.sleeps[1], 5000ms);
}

// closed_port gives a port nothing listens on; the status text is the HTTP client's own
// description, which names the full URL.
TEST_F(UploadTest, RefusedConnectionGivesTheClientsDescription) {
  int port = testing::closed_port();
  testing::set_env("TARVEX_API_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  auth->persist_token("tok");
  UploadAnswer a = upload();
  EXPECT_EQ(a.status,
            UploadStatus::error(fmt::format("error sending request for url (http://127.0.0.1:{}/api/upload-replay)", port)));
  EXPECT_EQ(a.retry_after_secs, 10u);
  // A refused connection is retried like a 500, so there are two pauses.
  EXPECT_EQ(rt.sleeps.size(), 2u);
}

TEST_F(UploadTest, StalledServiceTimesOutAndIsRetried) {
  auth->persist_token("tok");
  // The first reply is held 1500 ms, well past the 300 ms timeout, so it fails as a network error;
  // after one pause the retry gets the queued reply.
  service.on(kUpload, Reply{200, "{}", "application/json", {}, 1500ms}).on(kUpload, queued());
  UploadAnswer a = upload({}, std::nullopt, 300ms);
  EXPECT_EQ(a.status, UploadStatus::queued("Queued!"));
  EXPECT_EQ(service.count(kUpload), 2u);
  ASSERT_EQ(rt.sleeps.size(), 1u);
  EXPECT_GE(rt.sleeps[0], 2000ms);
  EXPECT_LE(rt.sleeps[0], 2500ms);
}

// A timeout, a 500 and a 401 each use up one of the three attempts, so the call ends as Max
// retries exceeded with no pause.
TEST_F(UploadTest, NetworkFailureThen500Then401EndsWithMaxRetries) {
  auth->persist_token("tok");
  service.on(kUpload, Reply{200, "{}", "application/json", {}, 1500ms})
      .on(kUpload, Reply{500, ""})
      .on(kUpload, Reply{401, ""})
      .always(kRegister, token_reply("fresh"));
  UploadAnswer a = upload({}, std::nullopt, 300ms);
  EXPECT_EQ(a.status, UploadStatus::error("Max retries exceeded"));
  EXPECT_FALSE(a.retry_after_secs);
  EXPECT_EQ(service.count(kUpload), 3u);
}

TEST_F(UploadTest, BodyCutShortIsClassifiedAsEmpty) {
  auth->persist_token("tok");
  // The final true cuts this 4000-byte body short, so it reads as empty and the default 400 text
  // is used.
  service.on(kUpload, Reply{400, std::string(4000, 'x'), "text/plain", {}, 0ms, true});
  EXPECT_EQ(upload().status, UploadStatus::rejected("Rejected (HTTP 400)"));
}

// A registration 500 does not stop the upload: the post goes out without an Authorization header.
TEST_F(UploadTest, RegistrationErrorSendsWithoutBearer) {
  service.always(kRegister, Reply{500, R"({"error":"db down"})"}).on(kUpload, queued());
  EXPECT_EQ(upload().status, UploadStatus::queued("Queued!"));
  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].header("Authorization"));
}

// A registration 403 blocks the upload: nothing is posted, the status text is prefixed, and only
// the service's own text is stored as the block.
TEST_F(UploadTest, RegistrationRefusalBlocksTheUpload) {
  service.always(kRegister, Reply{403, R"({"error":"banned"})"});
  UploadAnswer a = upload();
  EXPECT_EQ(a.status, UploadStatus::forbidden("Uploader registration failed: banned"));
  EXPECT_FALSE(a.upgrade_required);
  EXPECT_EQ(service.count(kUpload), 0u);
  EXPECT_EQ(auth->blocked_message(), "banned");
}

// The owner toon is already among the toons; ownerToons lists it once, keeping the given order.
TEST_F(UploadTest, OwnOwnerToonIsOfferedOnce) {
  service.always(kRegister, token_reply("t")).always(kUpload, queued());
  upload({"1-Hero-1-1", "2-Hero-1-2"}, "1-Hero-1-1");
  auto reg = service.requests(kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_NE(reg[0].body.find(R"("ownerToons":["1-Hero-1-1","2-Hero-1-2"])"), std::string::npos) << reg[0].body;
}

// A reply whose body is `head`, `filler` bytes, then `tail`: made as it is
// sent, with its length announced or in chunks.
Reply huge(int status, std::string head, std::size_t filler, std::string tail, bool chunked) {
  Reply r{status, std::move(head)};
  r.filler_bytes = filler;
  r.tail = std::move(tail);
  r.chunked = chunked;
  return r;
}

// 104,857,600 bytes, 25 times the 4,194,304-byte bound named in the error text.
constexpr std::size_t k100MiB = 100 * 1024 * 1024;

// Reading a reply whole let one reply take the program's memory; past the
// bound it is a failed attempt, retried as a network failure is.
TEST_F(UploadTest, AReplyPastTheBoundIsAFailedAttemptWithAClearText) {
  // Both framings have to hit the bound: the announced length and chunks counted as they arrive.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    // A new service for each framing, and cleared sleeps, so the counts below start from zero.
    FakeService big;
    testing::set_env("TARVEX_API_BASE_URL", big.origin());
    rt.sleeps.clear();
    auth->persist_token("tok");
    big.always(kUpload, huge(200, R"({"status":"queued","message":")", k100MiB, R"("})", chunked));
    UploadAnswer a = upload();
    EXPECT_EQ(a.status.kind(), UploadStatus::Kind::Error);
    EXPECT_NE(a.status.message().find("the reply is larger than 4194304 bytes"), std::string::npos)
        << a.status.message().substr(0, 300);
    // The same pause as any other failed attempt.
    EXPECT_EQ(a.retry_after_secs, FAILED_UPLOAD_PAUSE_SECS);
    // Three attempts and two sleeps, as for a refused connection.
    EXPECT_EQ(big.count(kUpload), 3u);
    EXPECT_EQ(rt.sleeps.size(), 2u);
  }
  // A reply just within the bound is read as usual.
  testing::set_env("TARVEX_API_BASE_URL", service.origin());
  // The head is 30 bytes and the tail 2, so this body ends 8 bytes under SERVICE_MAX_REPLY_BYTES.
  service.on(kUpload, huge(200, R"({"status":"queued","message":")", SERVICE_MAX_REPLY_BYTES - 40, R"("})", true));
  UploadAnswer within = upload();
  EXPECT_EQ(within.status.kind(), UploadStatus::Kind::Queued);
}

// A redirect may move an upload within the service's origin only: the
// replay must not be re-posted to another host or port, nor leave https for
// http, and the other host's answer must not count as the upload's result.
TEST_F(UploadTest, ARedirectToAnotherOriginFailsTheUploadNamingTheTarget) {
  // elsewhere listens on its own port, so its origin differs from the fixture service's.
  FakeService elsewhere;
  elsewhere.always(kUpload, queued());
  const std::string target = elsewhere.origin() + kUpload;
  auth->persist_token("tok");
  service.always(kUpload, Reply{307, "", "text/plain", {{"Location", target}}});
  UploadAnswer a = upload();
  // Nothing reaches the other origin.
  EXPECT_EQ(elsewhere.count(), 0u);
  EXPECT_EQ(a.status.kind(), UploadStatus::Kind::Error);
  EXPECT_NE(a.status.message().find("refused redirect to another origin (" + target + ")"), std::string::npos)
      << a.status.message();
  // The refusal counts as a failed attempt, so all three attempts go to the original path.
  EXPECT_EQ(service.count(kUpload), 3u);
}

// The refusal names its target, but the target is the service's to choose:
// it is stored with the outcome, logged and shown on every history load, so
// it goes only as far as a service text may.
TEST_F(UploadTest, ALongRefusedRedirectTargetIsCutAsAServiceTextIs) {
  FakeService elsewhere;
  const std::string other = elsewhere.origin() + "/";
  struct Case {
    std::string name;
    std::string location;
  };
  // Stray 0x80 bytes must not slip past the cut: the message stays valid UTF-8 and has the same
  // length in code points.
  const std::vector<Case> cases = {
      {"60,000 characters", other + std::string(60'000, 'L') + "END"},
      // Bytes that are no UTF-8 at all would count as nothing while cutting.
      {"60,000 stray continuation bytes", other + std::string(60'000, '\x80') + "END"},
  };
  auth->persist_token("tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.always(kUpload, Reply{307, "", "text/plain", {{"Location", c.location}}});
    UploadAnswer a = upload();
    const std::string& message = a.status.message();
    EXPECT_EQ(a.status.kind(), UploadStatus::Kind::Error);
    EXPECT_TRUE(unicode::is_valid_utf8(message));
    // Cut to SERVICE_TEXT_MAX_CHARS code points, counting the closing ellipsis.
    EXPECT_EQ(unicode::to_u32(message).size(), SERVICE_TEXT_MAX_CHARS) << message.substr(0, 300);
    EXPECT_TRUE(message.starts_with("error following redirect for url (" + service.origin() + kUpload +
                                    "): refused redirect to another origin (" + other))
        << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with("\u2026"));
    // END lies past the cut.
    EXPECT_EQ(message.find("END"), std::string::npos);
  }
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(UploadTest, AnHttpsServiceMayRedirectWithinItsOriginButNeverToHttp) {
  // A real TLS server with a self-signed certificate; only a client given its cert as ca_file will
  // trust it.
  testing::SelfSigned tls(dir);
  httplib::SSLServer server(tls.cert_path.c_str(), tls.key_path.c_str());
  ASSERT_TRUE(server.is_valid());
  std::string location;
  std::atomic<int> moved{0};
  // Each post to the upload path gets a 307 to whatever location the current case set.
  server.Post(kUpload, [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", location);
  });
  server.Post("/api/moved", [&](const httplib::Request& req, httplib::Response& res) {
    ++moved;
    // The reply is queued only when the redirected post still holds the file part.
    res.set_content(req.has_file("file") ? R"({"status":"queued","message":"Queued!"})" : "{}", "application/json");
  });
  // Binding first gives the port before listen starts on its own thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  testing::set_env("TARVEX_API_BASE_URL", "https://127.0.0.1:" + std::to_string(port));
  auth->persist_token("tok");
  auto settings = client_settings();
  settings.ca_file = tls.cert_path;
  Transport trusting = rt.transport();
  // Replaces the transport's client with one that trusts the test certificate.
  trusting.http = *http::Client::create(settings);

  struct Case {
    std::string location;
    bool followed;
  };
  // The relative path and the same-origin https URL are followed; plain http to the same host and
  // port is refused.
  const std::vector<Case> cases = {
      {"/api/moved", true},
      {"https://127.0.0.1:" + std::to_string(port) + "/api/moved", true},
      // The same host and port, only without TLS.
      {"http://127.0.0.1:" + std::to_string(port) + "/api/moved", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    moved = 0;
    UploadAnswer a = rt.run(upload_replay(trusting, auth, {}, request()));
    if (c.followed) {
      EXPECT_EQ(a.status, UploadStatus::queued("Queued!"));
      EXPECT_EQ(moved, 1);
    } else {
      EXPECT_EQ(a.status.kind(), UploadStatus::Kind::Error);
      EXPECT_NE(a.status.message().find("refused redirect to another origin (" + c.location + ")"), std::string::npos)
          << a.status.message();
      EXPECT_EQ(moved, 0);
    }
  }
  // Drop the client before stopping the server; join then waits for the listen loop to return.
  trusting.http.reset();
  server.stop();
  th.join();
}

}  // namespace
}  // namespace tarvex::tarvex_api
