// The install token of the real program while the service revokes it: the
// program registers again, once within the hour, and the replays still reach
// the service; the token lives in the desktop secret store only, under the
// loopback origin's own entry, and never shows in a file, the log or the
// program's output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

using test_support::Account;
using test_support::FakeHome;
using test_support::Launcher;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kReregistered = "Token rejected with 401; cleared token and retrying with re-registration";
constexpr const char* kSuppressed = "401 re-registration suppressed (already re-registered within the last hour)";

// The secret of an entry of the program's schema, read as any desktop tool
// reads it; none when there is no such entry.
std::optional<std::string> secret_entry(const std::string& user) {
  std::string out =
      command_output("secret-tool lookup service com.tarvex.uploader username '" + user + "' 2>/dev/null");
  if (out.empty()) return std::nullopt;
  return out;
}

// Every regular file under `root` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (test_support::read_text(it->path()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The runs of four characters of `token` that `text` holds.
std::vector<std::string> token_runs_in(const std::string& text, const std::string& token) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 4 <= token.size(); ++i)
    if (text.find(token.substr(i, 4)) != std::string::npos) out.push_back(token.substr(i, 4));
  return out;
}

// The bearer tokens of the upload requests for one replay, in order ("-" for none).
std::vector<std::string> bearers_of(const LoopbackService& service, const std::string& file_name) {
  std::vector<std::string> out;
  for (const auto& r : service.fake().requests(kUpload)) {
    auto file = r.parts.find("file");
    if (file == r.parts.end() || file->second.filename != file_name) continue;
    auto header = r.header("Authorization");
    out.push_back(header && header->starts_with("Bearer ") ? header->substr(7) : "-");
  }
  return out;
}

bool stored_by_name(const LoopbackService& service, const std::string& file_name) {
  for (const auto& [sha, replay] : service.stored())
    if (replay.file_name == file_name) return true;
  return false;
}

TEST(RevokedToken, RegistersAgainAtMostOnceAnHourAndKeepsTheTokenInTheSecretStoreOnly) {
  const std::string first = "HanamuraSL1_89566.StormReplay";
  const std::string second = "SilverCity1_85267.StormReplay";
  const std::string third = "VolskayaFoundry1_77548.StormReplay";
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  std::map<std::string, Account> account;
  std::string toons;
  for (const auto& r : {first, second, third}) {
    account[r] = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(r));
    toons += (toons.empty() ? "" : ",") + json::write(json::Value(account[r].toon));
  }
  const fs::path data = data_dir_in(home.home());
  write_settings(home.home(), fmt::format(R"({{"selected_owner_toons":[{}]}})", toons));

  LoopbackService service;
  const std::string slug = origin_slug(service.origin());
  const std::string entry = "install-token." + slug;
  const fs::path ledger = ledger_in(home.home(), service.origin());
  ASSERT_FALSE(secret_entry("install-token")) << "the session's store starts empty";

  {
    Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.scratch() / "first.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(20s, [&] { return p.log_has("Watching replay folder"); })) << p.diagnostics();

    // The first upload registers the install.
    FakeHome::add_replay(account[first], first);
    ASSERT_TRUE(wait_until(30s, [&] { return stored_by_name(service, first); })) << p.diagnostics();
    EXPECT_EQ(service.fake().count(kRegister), 1u);
    EXPECT_EQ(secret_entry(entry), service.tokens_issued().at(0));

    // The service revokes it: the next upload is refused once, the program
    // registers again and sends it with the new token.
    service.revoke_tokens();
    FakeHome::add_replay(account[second], second);
    ASSERT_TRUE(wait_until(30s, [&] { return stored_by_name(service, second); })) << p.diagnostics();
    EXPECT_TRUE(p.log_has(kReregistered)) << p.diagnostics();
    EXPECT_EQ(service.fake().count(kRegister), 2u);
    EXPECT_THAT(bearers_of(service, second), ElementsAre(service.tokens_issued().at(0), service.tokens_issued().at(1)));
    EXPECT_EQ(secret_entry(entry), service.tokens_issued().at(1));

    // A second revocation within the hour gets no second re-registration:
    // the upload that met it is refused, the rejected token is forgotten,
    // and the replay waits in the ledger for a retry.
    service.revoke_tokens();
    FakeHome::add_replay(account[third], third);
    ASSERT_TRUE(wait_until(30s, [&] {
      return p.log_has(kSuppressed) &&
             !ledger_rows(ledger, "SELECT status FROM replays WHERE file_name = '" + third + "'").empty();
    })) << p.diagnostics();
    std::this_thread::sleep_for(2s);  // room for a registration that must not come
    EXPECT_EQ(service.fake().count(kRegister), 2u);
    EXPECT_THAT(bearers_of(service, third), ElementsAre(service.tokens_issued().at(1)));
    EXPECT_FALSE(stored_by_name(service, third));
    EXPECT_THAT(ledger_rows(ledger, "SELECT status, attempt_count, next_attempt_at IS NOT NULL FROM replays "
                                    "WHERE file_name = '" + third + "'"),
                ElementsAre("unauthorized|1|1"));
    EXPECT_FALSE(secret_entry(entry)) << "the rejected token is gone from the store";
    EXPECT_TRUE(p.close());
  }

  // The next start's scan takes up the refused replay: with no token held it
  // registers and the upload goes through.
  {
    Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
              home.scratch() / "second.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(45s, [&] { return stored_by_name(service, third); })) << p.diagnostics();
    EXPECT_EQ(service.fake().count(kRegister), 3u);
    EXPECT_EQ(bearers_of(service, third).back(), service.tokens_issued().at(2));
    EXPECT_EQ(secret_entry(entry), service.tokens_issued().at(2));
    // The service answers before the program records the answer.
    EXPECT_TRUE(wait_until(10s, [&] {
      return ledger_rows(ledger, "SELECT status FROM replays WHERE file_name = '" + third + "'") ==
             std::vector<std::string>{"queued"};
    }));
    EXPECT_TRUE(p.close());
  }
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, status FROM replays"),
              UnorderedElementsAre(first + "|queued", second + "|queued", third + "|queued"));
  EXPECT_EQ(service.stored().size(), 3u);

  // The production entry was never written, and no token is anywhere in
  // clear text: not in a file of the home, not in the log, not in the output.
  EXPECT_FALSE(secret_entry("install-token"));
  EXPECT_FALSE(fs::exists(data / ("token." + slug)));
  const std::string log = test_support::read_text(data / "logs" / "tarvex-uploader.log");
  const std::string output =
      test_support::read_text(home.scratch() / "first.out") + test_support::read_text(home.scratch() / "second.out");
  ASSERT_NE(log.find("Registered uploader install token"), std::string::npos);
  for (const auto& token : service.tokens_issued()) {
    SCOPED_TRACE(token);
    EXPECT_THAT(files_holding(home.home(), token), ::testing::IsEmpty());
    EXPECT_THAT(token_runs_in(log, token), ::testing::IsEmpty());
    EXPECT_THAT(token_runs_in(output, token), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tarvex::e2e
