/*
 * Exercises the install token: how AuthState loads, trims, stores, clears and marks it, and how
 * tarvex_api::ensure_token registers against a loopback FakeService. TokenStoreTest makes the
 * desktop secret store unreachable, so every token lands in a file under a fresh temporary
 * directory, which TearDown removes. RegistrationTest points TARVEX_API_BASE_URL at the fake
 * service and builds an isolated AuthState before each test. Its ensure helper runs one
 * registration on the test runtime. Tests that turn on trace logging read the log file back, to
 * check what it says and that no token text reaches it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../common/fake_service.h"
#include "logging.h"
#include "common/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

// Each path is used both to script the fake service's replies and to look up the requests it
// recorded.
constexpr const char* kRegister = "/api/uploader/register";
constexpr const char* kUpload = "/api/upload-replay";


// The ofstream temporary writes the bytes unchanged and is closed at the end of its statement, so
// chmod applies the mode to a complete file; neither step reports failure.
void spit(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

// Masking with 0777 keeps only the permission bits, so a regular file made owner-only compares
// equal to 0600; if stat fails, the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// No session bus: the desktop secret store cannot be reached, so the
// production store falls back on its file.
class TokenStoreTest : public ::testing::Test {
 protected:
  // Both variables are process-wide, and the overwrite flag replaces any bus address inherited
  // from the surrounding session.
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvex-test-bus", 1);
    ::unsetenv("DISPLAY");
    // Each test gets its own directory, so token files never leak from one test into the next.
    dir = testing::temp_dir("tokens");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A 0644 file ending in a newline loads trimmed. Persisting then trims spaces and CRLF, rewrites
// the file without a line end, narrows it to 0600, lifts the block, and survives a fresh load.
TEST_F(TokenStoreTest, FallbackFileIsTrimmedWithoutLineEndAndOwnerOnly) {
  spit(dir / "token", "older-token\n", 0644);
  auto auth = AuthState::new_with_secret_store(dir);
  EXPECT_EQ(auth->token(), "older-token");
  auth->mark_blocked("blocked before");
  auth->persist_token("  new-token\r\n");
  EXPECT_EQ(auth->token(), "new-token");
  EXPECT_FALSE(auth->blocked_message());
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token"), "new-token");
  EXPECT_EQ(mode_of(dir / "token"), 0600u);
  EXPECT_EQ(AuthState::new_with_secret_store(dir)->token(), "new-token");
}

TEST_F(TokenStoreTest, NewFileIsCreatedOwnerOnlyWithItsDirectory) {
  ::umask(0);  // even a permissive umask gives no wider file
  // Neither parent directory exists yet, so persist_token has to create the whole chain before it
  // writes the file.
  auto auth = AuthState::new_isolated(dir / "nested" / "deeper" / "token.localhost_3000");
  auth->persist_token("tok");
  ::umask(022);
  EXPECT_EQ(tarvex::test_support::read_text(dir / "nested" / "deeper" / "token.localhost_3000"), "tok");
  EXPECT_EQ(mode_of(dir / "nested" / "deeper" / "token.localhost_3000"), 0600u);
}

// Whitespace-only, empty and missing files all load as no token, and the secret-store and isolated
// constructors agree on every case.
TEST_F(TokenStoreTest, LoadingTrimsAndIgnoresBlankOrMissingFiles) {
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"  tok \n", "tok"}, {" \n\t ", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    // Removing first makes the nullopt case a truly missing file rather than the previous
    // iteration's leftover.
    fs::remove(dir / "token");
    if (c.content) spit(dir / "token", *c.content);
    EXPECT_EQ(AuthState::new_with_secret_store(dir)->token(), c.token);
    EXPECT_EQ(AuthState::new_isolated(dir / "token")->token(), c.token);
  }
}

// A token that trims to nothing changes nothing at all: the old token, the block and the file
// contents all stay.
TEST_F(TokenStoreTest, BlankTokenChangesNothing) {
  auto auth = AuthState::new_isolated(dir / "token");
  auth->persist_token("kept");
  auth->mark_blocked("still blocked");
  auth->persist_token(" \t\n");
  EXPECT_EQ(auth->token(), "kept");
  EXPECT_EQ(auth->blocked_message(), "still blocked");
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token"), "kept");
}

// The isolated store never reads the production "token" file beside it, and clear_token deletes
// only its own file.
TEST_F(TokenStoreTest, IsolatedStoreClearsOnlyItsOwnFile) {
  spit(dir / "token", "production");
  auto auth = AuthState::new_isolated(dir / "token.localhost_3000");
  EXPECT_FALSE(auth->token());
  auth->persist_token("custom");
  auth->clear_token();
  EXPECT_FALSE(auth->token());
  EXPECT_FALSE(fs::exists(dir / "token.localhost_3000"));
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token"), "production");
}

// Without a reachable secret store a custom origin's token lives in its own
// file, and neither reads nor disturbs the production install's file.
TEST_F(TokenStoreTest, CustomOriginFallsBackToItsOwnFileWhenTheStoreFails) {
  // Seeding the production file lets the test check that the custom store neither reads it (114)
  // nor touches it (122).
  spit(dir / "token", "production");
  // The second argument becomes the suffix of the secret-store user name, as the check on the next
  // line shows: "install-token." followed by the suffix.
  auto auth = AuthState::new_with_isolated_secret_store(dir / "token.127_0_0_1_8080", "127_0_0_1_8080");
  // This is still reported as true even though the store cannot be reached; the file acts only as
  // its fallback.
  EXPECT_TRUE(auth->uses_secret_store());
  EXPECT_EQ(auth->secret_user(), "install-token.127_0_0_1_8080");
  EXPECT_FALSE(auth->token());
  auth->persist_token(" custom \n");
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token.127_0_0_1_8080"), "custom");
  EXPECT_EQ(mode_of(dir / "token.127_0_0_1_8080"), 0600u);
  EXPECT_EQ(AuthState::new_with_isolated_secret_store(dir / "token.127_0_0_1_8080", "127_0_0_1_8080")->token(),
            "custom");
  auth->clear_token();
  EXPECT_FALSE(fs::exists(dir / "token.127_0_0_1_8080"));
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token"), "production");
  EXPECT_EQ(AuthState::new_with_secret_store(dir)->secret_user(), "install-token");
}

// A path whose parent is a regular file cannot be written. The token stays usable from memory, and
// exactly one warning names the path but never the token.
TEST_F(TokenStoreTest, UnwritableFileKeepsTheTokenInMemoryAndWarnsOnce) {
  ::setenv("TARVEX_LOG_LEVEL", "trace", 1);
  // The log file then lives at dir/logs/tarvex-uploader.log, which is read back below.
  logging::init_file(dir);
  spit(dir / "not-a-dir", "x");
  auto auth = AuthState::new_isolated(dir / "not-a-dir" / "token");
  auth->persist_token("memory-only");
  EXPECT_EQ(auth->token(), "memory-only");
  // Flushing first puts buffered lines on disk before the file is read.
  logging::flush();
  std::string log = tarvex::test_support::read_text(dir / "logs" / "tarvex-uploader.log");
  std::size_t first = log.find("Could not persist fallback token file " + (dir / "not-a-dir" / "token").string());
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just past the first hit finds nothing, so the warning was written only
  // once.
  EXPECT_EQ(log.find("Could not persist fallback token file", first + 1), std::string::npos);
  EXPECT_NE(log.find("WARN  tarvex_uploader_lib::auth]"), std::string::npos);
  EXPECT_EQ(log.find("memory-only"), std::string::npos);
}

// The clock counts milliseconds, and one hour is 3,600,000. From 50,000,000 the first call is
// allowed. At 53,599,999 it is refused. At exactly 53,600,000 it is allowed again, measured from
// the last allowed call, not from the refusal. Ten later it is refused.
TEST_F(TokenStoreTest, ReRegistrationIsAllowedOncePerHour) {
  auto auth = AuthState::new_isolated(dir / "token");
  std::uint64_t now = 50'000'000;
  // The lambda holds now by reference, so each advance moves the injected clock.
  auth->set_clock([&now] { return now; });
  struct Step {
    std::uint64_t advance;
    bool allowed;
  };
  const Step steps[] = {{0, true}, {3'599'999, false}, {1, true}, {10, false}};
  for (const auto& s : steps) {
    now += s.advance;
    // A token is stored again before every call, which lets the checks below show that either
    // answer clears it from memory and disk.
    auth->persist_token("tok");
    EXPECT_EQ(auth->allow_reregistration(), s.allowed) << now;
    // Allowed or not, the rejected token is gone from memory and disk.
    EXPECT_FALSE(auth->token());
    EXPECT_FALSE(fs::exists(dir / "token"));
  }
}

// Clearing marks on an unblocked state keeps the token. Persisting lifts a block but not the
// upgrade flag. Only clear_marks lifts that flag, and it still keeps the token.
TEST_F(TokenStoreTest, MarksClearAsDocumented) {
  auto auth = AuthState::new_isolated(dir / "token");
  auth->persist_token("tok");
  auth->clear_marks();  // never blocked: nothing changes
  EXPECT_EQ(auth->token(), "tok");
  EXPECT_FALSE(auth->blocked_message());
  auth->set_upgrade_required();
  auth->mark_blocked("upgrade");
  auth->persist_token("tok2");
  EXPECT_FALSE(auth->blocked_message());
  EXPECT_TRUE(auth->upgrade_required());  // only clear_marks lifts it
  auth->clear_marks();
  EXPECT_FALSE(auth->upgrade_required());
  EXPECT_EQ(auth->token(), "tok2");
}

// ---------------------------------------------------------------------------
// Registration against the loopback service
// ---------------------------------------------------------------------------

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::temp_dir("register");
    testing::set_env("TARVEX_API_BASE_URL", service.origin());
    // An isolated file keeps every registration test off the production token path.
    auth = AuthState::new_isolated(dir / "token");
  }
  void TearDown() override { fs::remove_all(dir); }

  // The origin goes in with a trailing slash, and the toons default to none.
  std::expected<std::string, std::string> ensure(std::vector<std::string> toons = {}) {
    return rt.run(tarvex_api::ensure_token(rt.transport(), service.origin() + "/", std::move(toons), auth));
  }

  FakeService service;
  testing::Runtime rt;
  fs::path dir;
  std::shared_ptr<AuthState> auth;
};

// A token is trimmed, and any error field beside it is ignored. A blank or missing token, an HTML
// body or a duplicated key all count as no token. A 403 blocks with the error text, or "HTTP 403"
// for an empty body. A 426 blocks and requires an upgrade. A 500 or 429 fails without any mark.
TEST_F(RegistrationTest, RepliesAndTheirOutcomes) {
  struct Case {
    Reply reply;
    std::expected<std::string, std::string> result;
    std::optional<std::string> blocked;
    bool upgrade;
  };
  const std::string no_token = "Registration succeeded but response contained no token";
  const std::vector<Case> cases = {
      {Reply{201, R"({"token":"  tok-9  ","error":"ignored"})"}, "tok-9", std::nullopt, false},
      {Reply{200, R"({"token":"   "})"}, std::unexpected(no_token), std::nullopt, false},
      {Reply{200, R"({"error":"x"})"}, std::unexpected(no_token), std::nullopt, false},
      {Reply{200, "<html>ok</html>", "text/html"}, std::unexpected(no_token), std::nullopt, false},
      {Reply{200, R"({"token":"a","token":"b"})"}, std::unexpected(no_token), std::nullopt, false},
      {Reply{403, R"({"error":"Install banned"})"}, std::unexpected("Uploader registration failed: Install banned"),
       "Install banned", false},
      {Reply{403, ""}, std::unexpected("Uploader registration failed: HTTP 403"), "HTTP 403", false},
      {Reply{426, R"({"error":"Too old"})"}, std::unexpected("Uploader registration failed: Too old"), "Too old", true},
      {Reply{500, R"({"error":"db down"})"}, std::unexpected("Uploader registration failed: db down"), std::nullopt,
       false},
      {Reply{429, "slow"}, std::unexpected("Uploader registration failed: HTTP 429"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Without this reset, the block left by a 403 case would make the next ensure fail before it
    // ever sends a request (see BlockedInstallNeverRegisters).
    auth->clear_marks();
    auth->clear_token();
    service.on(kRegister, c.reply);
    EXPECT_EQ(ensure(), c.result);
    EXPECT_EQ(auth->blocked_message(), c.blocked);
    EXPECT_EQ(auth->upgrade_required(), c.upgrade);
  }
  // Requests are recorded in order, so sent[0] is the first case's registration.
  auto sent = service.requests(kRegister);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].method, "POST");
}

// Each JSON escape decodes to a control character: CR/LF, LF, NUL or BEL. Every such token is
// refused, and none is kept in memory or written to disk.
TEST_F(RegistrationTest, TokenWithAControlCharacterIsRefused) {
  const std::vector<std::string> bodies = {
      R"({"token":"abc\r\nX-Injected: 1"})",
      R"({"token":"abc\ndef"})",
      R"({"token":"abc\u0000def"})",
      R"({"token":"ab\u0007c"})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    service.on(kRegister, Reply{200, body});
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Registration succeeded but response contained an unusable token");
    EXPECT_FALSE(auth->token());
    EXPECT_FALSE(fs::exists(dir / "token"));
  }
  // An upload after such a reply goes out without any bearer at all.
  service.on(kRegister, Reply{200, R"({"token":"abc\r\nX-Injected: 1"})"});
  service.on(kUpload, Reply{200, R"({"status":"queued"})"});
  tarvex_api::UploadRequest req;
  req.file_name = "a.StormReplay";
  req.contents = testing::bytes("MPQ");
  // The upload registers again, gets the same refused token, and is sent with no Authorization
  // header; the CRLF was not spliced into a header either, yet the scripted reply still yields
  // Queued.
  auto a = rt.run(tarvex_api::upload_replay(rt.transport(), auth, {}, req));
  EXPECT_EQ(a.status.kind(), UploadStatus::Kind::Queued);
  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].header("Authorization"));
  EXPECT_FALSE(uploads[0].header("X-Injected"));
}

// A server refuses a header that long, so such a token would fail every
// later request at the transport without the service ever answering 401.
TEST_F(RegistrationTest, TokenLongerThanFourKibibytesIsRefusedAndOneOfExactlyFourIsKept) {
  struct Case {
    std::size_t length;
    bool kept;
  };
  // 4096 characters is the largest token kept; 4097 and one mebibyte are refused.
  for (const Case c : {Case{4097, false}, Case{1024 * 1024, false}, Case{4096, true}}) {
    SCOPED_TRACE(c.length);
    // Clearing the token first makes each case register again instead of reusing the previous
    // token.
    auth->clear_token();
    const std::string token(c.length, 'k');
    service.on(kRegister, Reply{200, "{\"token\":\"" + token + "\"}"});
    auto r = ensure();
    if (c.kept) {
      EXPECT_EQ(r, token);
      EXPECT_EQ(auth->token(), token);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Registration succeeded but response contained an unusable token");
    EXPECT_FALSE(auth->token());
    EXPECT_FALSE(fs::exists(dir / "token"));
  }
}

// A token stored by an earlier, laxer build is dropped at start, so that the
// next request registers afresh instead of failing for ever.
TEST_F(RegistrationTest, AStoredTokenThatCannotBeSentIsClearedAndTheNextRequestRegisters) {
  // A one-mebibyte token written straight to the file stands in for one that can never be sent as
  // a header.
  spit(dir / "token", std::string(1024 * 1024, 'k'));
  // The fixture's AuthState was built before the file existed, so a new one is needed to load it.
  auth = AuthState::new_isolated(dir / "token");
  EXPECT_FALSE(auth->token());
  EXPECT_FALSE(fs::exists(dir / "token"));
  service.on(kRegister, Reply{200, R"({"token":"fresh"})"});
  EXPECT_EQ(ensure(), "fresh");
  // One registration call shows that the oversized token was dropped at load and not tried first.
  EXPECT_EQ(service.count(kRegister), 1u);
  EXPECT_EQ(tarvex::test_support::read_text(dir / "token"), "fresh");
}

// The offered toons come first, in order and with their duplicates. Provider entries follow, minus
// any already offered: {o1,o2,o1} plus {p1,o2,p2} gives {o1,o2,o1,p1,p2}. Twenty-five offered are
// cut to the first 20, which squeezes out every provider entry.
TEST_F(RegistrationTest, OwnerToonListIsMergedAndCutAt20) {
  std::vector<std::string> provided = {"p1", "o2", "p2"};
  // The provider holds provided by reference, so clearing it below changes what later
  // registrations merge.
  auth->set_owner_toon_provider([&] { return provided; });
  auto toons_sent = [&](std::vector<std::string> offered) {
    auth->clear_token();
    service.on(kRegister, Reply{200, R"({"token":"t"})"});
    EXPECT_TRUE(ensure(std::move(offered)));
    auto body = json::parse(service.requests(kRegister).back().body);
    const json::Value* list = body->find("ownerToons");
    // When the request has no ownerToons key, this returns an empty list.
    return list ? *json::decode<std::vector<std::string>>(*list) : std::vector<std::string>{};
  };
  EXPECT_EQ(toons_sent({"o1", "o2", "o1"}), (std::vector<std::string>{"o1", "o2", "o1", "p1", "p2"}));
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("o" + std::to_string(i));
  auto cut = toons_sent(many);
  EXPECT_EQ(cut, std::vector<std::string>(many.begin(), many.begin() + 20));
  provided.clear();
  EXPECT_TRUE(toons_sent({}).empty());
  // With no toons at all, the key is left out entirely and the body holds only three fields.
  EXPECT_EQ(service.requests(kRegister).back().body, R"({"kind":"desktop","clientVersion":"0.6.1","platform":"linux-x86_64"})");
}

// The block message comes back as the error, and the service records no request of any kind.
TEST_F(RegistrationTest, BlockedInstallNeverRegisters) {
  auth->mark_blocked("Blocked by service");
  EXPECT_EQ(ensure(), std::unexpected(std::string("Blocked by service")));
  EXPECT_EQ(service.count(), 0u);
}

TEST_F(RegistrationTest, NoReplyIsATransportFailure) {
  // Nothing listens on this port. The error names the full register URL, joined with a single
  // slash even though this origin has none at its end.
  int port = testing::closed_port();
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto r = rt.run(tarvex_api::ensure_token(rt.transport(), origin, {}, auth));
  EXPECT_EQ(r, std::unexpected("Failed to register uploader install: error sending request for url (" + origin +
                               "/api/uploader/register)"));
}

TEST_F(RegistrationTest, NoCharacterOfTheTokenReachesTheLog) {
  ::setenv("TARVEX_LOG_LEVEL", "trace", 1);
  logging::init_file(dir);
  const std::string first = "Zq7VwX3kP9mRt2Ly";
  const std::string second = "Hj4NbG8sUc6QeW1o";
  // Registration replies are queued in order: the first token, then the second after a rejection.
  service.on(kRegister, Reply{200, R"({"token":")" + first + R"("})"})
      .on(kRegister, Reply{200, R"({"token":")" + second + R"("})"});
  // The first upload's 401 rejects the first token, the 500 follows, and the queue ends on a 429
  // carrying Retry-After, hence RateLimited.
  service.on(kUpload, Reply{401, ""})
      .on(kUpload, Reply{500, ""})
      .on(kUpload, Reply{429, "", "text/plain", {{"Retry-After", "3"}}});
  tarvex_api::UploadRequest req;
  req.file_name = "a.StormReplay";
  req.contents = testing::bytes("MPQ");
  auto a = rt.run(tarvex_api::upload_replay(rt.transport(), auth, {}, req));
  EXPECT_EQ(a.status.kind(), UploadStatus::Kind::RateLimited);
  // The last upload carried the second token, so the 401 led to a fresh registration.
  EXPECT_EQ(service.requests(kUpload).back().header("Authorization"), "Bearer " + second);
  logging::flush();
  std::string log = tarvex::test_support::read_text(dir / "logs" / "tarvex-uploader.log");
  // Both log lines show that trace logging was on while the tokens were handled.
  ASSERT_NE(log.find("Registered uploader install token"), std::string::npos) << log;
  ASSERT_NE(log.find("Token rejected with 401"), std::string::npos);
  // No run of four characters of either token appears anywhere.
  for (const auto& token : {first, second})
    for (std::size_t i = 0; i + 4 <= token.size(); ++i)
      EXPECT_EQ(log.find(token.substr(i, 4)), std::string::npos) << token.substr(i, 4);
}

}  // namespace
}  // namespace tarvex
