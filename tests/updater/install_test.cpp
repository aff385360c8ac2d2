// Installing the pending update: the command's road, the replacement of the
// program file, and the restart, on a copy of a small program in a
// temporary folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>

#include "app/fake_shell.h"
#include "commands/updates.h"
#include "common/test_support.h"
#include "platform/shell.h"
#include "updater/install.h"
#include "updater_support.h"

namespace tarvex::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::read_text;
using test_support::TempDir;
using testing::bytes_of;
using testing::ManagerRig;
using testing::TestSigner;

// Fixture folder set at build time by the TARVEX_UPDATER_FIXTURES macro; the restart test reads
// minisign.pub, package.sh and package.sh.minisig from it.
const fs::path kFixtures = TARVEX_UPDATER_FIXTURES;

// The inner block closes the stream before the mode is set, so the text is on disk first. Mode
// 0755 makes the file runnable and is the mode the replace test expects to survive.
void write_program(const fs::path& path, std::string_view text) {
  { std::ofstream(path, std::ios::binary) << text; }
  fs::permissions(path, fs::perms(0755));
}

// A shell whose restart only records that it was asked; the test decides
// whether it failed.
struct FakeRestart {
  std::mutex mutex;
  // One failure callback per restart request, in the order they came. Calling asked[0] with a
  // reason stands in for a restart that failed, which is what lets the install command's future
  // finish.
  std::vector<std::function<void(std::string)>> asked;
  std::vector<std::pair<std::string, std::string>> notes;  // title, body
  // Returned by the notifications_enabled hook; a test sets it false to check that no note is
  // recorded.
  bool notifications = true;

  // The hooks capture this, so the FakeRestart must outlive them. notify and restart take the
  // mutex because they run on the runtime's thread while the test thread polls restarts().
  InstallHooks hooks() {
    InstallHooks h;
    h.notifications_enabled = [this] { return notifications; };
    h.notify = [this](std::string_view t, std::string_view b) {
      std::lock_guard lock(mutex);
      notes.emplace_back(std::string(t), std::string(b));
    };
    h.restart = [this](std::function<void(std::string)> failed) {
      std::lock_guard lock(mutex);
      asked.push_back(std::move(failed));
    };
    return h;
  }
  // Polled by the tests to learn that the install has reached the restart step.
  std::size_t restarts() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

struct InstallRig {
  TempDir dir{"tarvex-updater-install"};
  // Not created here: each test writes it with write_program or leaves it missing to make the
  // install fail.
  fs::path program = dir.path() / "tarvex-uploader";
  TestSigner signer;
  ManagerRig rig;
  FakeRestart shell;
  // Built with the signer's configured key, so packages signed by this rig's signer pass the check
  // in the updater.
  std::shared_ptr<SelfUpdater> updater = std::make_shared<SelfUpdater>(signer.configured_key(), program);

  // Every update is version 0.7.0, carrying the signer's signature over the given bytes and the
  // bytes themselves.
  PendingUpdate update(std::string_view text) {
    auto package = bytes_of(text);
    return PendingUpdate{"0.7.0", signer.sign(package), package};
  }
  // Runs install_update_now on the runtime and hands back a future. After a successful replace the
  // command waits on the restart, so the future stays unready until a test fires a failure
  // callback.
  std::future<commands::CommandResult> start_install() {
    return boost::asio::co_spawn(rig.runtime.executor(), commands::install_update_now(rig.manager, updater, shell.hooks()),
                                 boost::asio::use_future);
  }
};

// A null updater is passed because the command is expected to stop at "nothing pending". Even then
// the postponement is reset to 0, while no event is sent and the status stays as it was.
TEST(InstallUpdateNow, WithNothingPendingOnlyThePostponementIsCleared) {
  ManagerRig rig;
  rig.manager->set_status(UpdatePhase::available("0.7.0", "u"));
  rig.manager->postpone(5);
  // Events from the set_status and postpone calls above are dropped, so the later check sees only
  // what the command emitted.
  rig.events->clear();
  FakeRestart shell;
  auto reply = rig.run(commands::install_update_now(rig.manager, nullptr, shell.hooks()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), NOTHING_PENDING_TEXT);
  EXPECT_EQ(rig.manager->postponed_until_ms.load(), 0u);
  EXPECT_TRUE(rig.events->all().empty());
  EXPECT_EQ(rig.manager->status(), UpdatePhase::available("0.7.0", "u"));
  EXPECT_EQ(shell.restarts(), 0u);
}

TEST(InstallUpdateNow, InstallsTellsTheUserAndRestarts) {
  InstallRig r;
  write_program(r.program, "old program");
  r.rig.run(r.rig.manager->put_pending(r.update("#!/bin/sh\necho new\n")));
  auto reply = r.start_install();
  // Waits at most 500 × 5 ms, about 2.5 s, for the restart request to arrive.
  for (int i = 0; i < 500 && r.shell.restarts() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r.shell.restarts(), 1u);
  // Waiting on the restart, which on success never comes back.
  EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(read_text(r.program), "#!/bin/sh\necho new\n");
  EXPECT_EQ(r.rig.manager->status(), UpdatePhase::installing("0.7.0"));
  EXPECT_EQ(r.shell.notes, (std::vector<std::pair<std::string, std::string>>{
                               {"TARVEX Replay Uploader", "Updating to v0.7.0. The uploader will restart automatically."}}));

  // A restart that fails does not leave the status at installing.
  r.shell.asked[0]("Cannot start it: No such file or directory");
  // Returns now that the failure callback has run.
  auto result = reply.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Update v0.7.0 was installed but the restart failed: Cannot start it: No such file or directory");
  EXPECT_EQ(r.rig.manager->status(), UpdatePhase::error(result.error()));
  // Exactly two update-status events: installing before the restart, then the error built from the
  // restart's reason.
  const std::vector<std::string> statuses = {R"({"status":"installing","version":"0.7.0"})",
                                             json::write(to_json(UpdatePhase::error(result.error())))};
  EXPECT_EQ(r.rig.events->payloads("update-status"), statuses);
}

TEST(InstallUpdateNow, WithNotificationsOffNoneIsShownButTheStatusStillPassesInstalling) {
  InstallRig r;
  write_program(r.program, "old");
  r.shell.notifications = false;
  r.rig.run(r.rig.manager->put_pending(r.update("new")));
  auto reply = r.start_install();
  for (int i = 0; i < 500 && r.shell.restarts() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r.shell.restarts(), 1u);
  // With notifications off, no title or body is recorded, yet the installing status is still the
  // first update-status event.
  EXPECT_TRUE(r.shell.notes.empty());
  EXPECT_EQ(r.rig.events->payloads("update-status").front(), R"({"status":"installing","version":"0.7.0"})");
  r.shell.asked[0]("no");
  EXPECT_FALSE(reply.get());
}

TEST(InstallUpdateNow, AFailedInstallPutsTheUpdateBackSoItCanBeRetried) {
  InstallRig r;
  auto update = r.update("new program");
  r.rig.run(r.rig.manager->put_pending(update));
  // The postponement is set so the test can show that a failed install also resets it to 0.
  r.rig.manager->postpone(3);

  // The program file is missing: the install fails before anything is written.
  auto first = r.start_install().get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("Cannot find the program to update at " + r.program.string())) << first.error();
  EXPECT_EQ(r.rig.manager->status(), UpdatePhase::error(first.error()));
  EXPECT_EQ(r.rig.manager->postponed_until_ms.load(), 0u);
  EXPECT_EQ(r.shell.restarts(), 0u);
  // The failed install has put the same update back as pending, so take_pending returns it
  // unchanged.
  auto back = r.rig.run(r.rig.manager->take_pending());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, update);

  // Put back, the same update installs once the cause is gone.
  r.rig.run(r.rig.manager->put_pending(*back));
  write_program(r.program, "old program");
  auto second = r.start_install();
  for (int i = 0; i < 500 && r.shell.restarts() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r.shell.restarts(), 1u);
  EXPECT_EQ(read_text(r.program), "new program");
  r.shell.asked[0]("stop here");
  EXPECT_FALSE(second.get());
}

TEST(InstallUpdateNow, TwoOverlappingCallsCannotBothGetTheUpdate) {
  InstallRig r;
  write_program(r.program, "old");
  r.rig.run(r.rig.manager->put_pending(r.update("new")));
  auto first = r.start_install();
  // The first call has taken the pending update by the time its restart is requested; the second
  // call, started only then, finds nothing.
  for (int i = 0; i < 500 && r.shell.restarts() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto second = r.start_install().get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), NOTHING_PENDING_TEXT);
  r.shell.asked[0]("stop");
  EXPECT_FALSE(first.get());
}

// Replacing through a symlink writes the file it points to and keeps the link. The 0755 mode is
// kept, and the folder holds only the program and the link, so no temporary file is left.
TEST(ReplaceFile, KeepsThePermissionsFollowsALinkAndLeavesNothingBehind) {
  TempDir dir("tarvex-updater-replace");
  const fs::path program = dir.path() / "real-program";
  write_program(program, "old");
  fs::create_symlink(program, dir.path() / "link");
  ASSERT_TRUE(replace_file_atomically(dir.path() / "link", bytes_of("new contents")));
  EXPECT_EQ(read_text(program), "new contents");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A folder as target is refused with its canonical path in the message and stays a folder. A
// missing target fails without being created; the count of 1 shows only the folder remains.
TEST(ReplaceFile, AFailureLeavesTheTargetAsItWas) {
  TempDir dir("tarvex-updater-replace-fail");
  const fs::path folder = dir.path() / "a-folder";
  fs::create_directory(folder);
  auto onto_folder = replace_file_atomically(folder, bytes_of("new"));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), fs::canonical(folder).string() + " is not a regular file");
  EXPECT_TRUE(fs::is_directory(folder));
  auto missing = replace_file_atomically(dir.path() / "missing", bytes_of("new"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The whole road on disk: the fixture package signed by the minisign tool
// replaces a copy of a small program, and the restart starts the new one with
// the same arguments.
TEST(Restart, TheNewProgramStartsWithTheSameArguments) {
  TempDir dir("tarvex-updater-restart");
  const fs::path program = dir.path() / "tarvex-uploader";
  // The old program writes "old" into a file beside itself; the package that replaces it writes
  // its arguments there instead.
  write_program(program, "#!/bin/sh\necho old > \"$0.args\"\n");
  std::string key_file = read_text(kFixtures / "minisign.pub");
  // The key passed to the updater is the base64 of the whole public key file's text.
  SelfUpdater updater(minisign::base64_encode(bytes_of(key_file)), program);
  auto package = read_bytes(kFixtures / "package.sh");
  ASSERT_TRUE(updater.install(PendingUpdate{"0.7.0", read_text(kFixtures / "package.sh.minisig"), package}));
  EXPECT_EQ(read_bytes(program), package);

  const std::vector<std::string> args = {program.string(), "--autostart", "two words"};
  // The exec runs in a child process, so a successful exec replaces the child rather than the
  // test.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // exec_program returns only when the exec failed; its reason is unused, and the child then
    // exits with 97 to mark that case.
    std::string reason = platform::exec_program(program, args);
    (void)reason;
    ::_exit(97);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // _exit in the child skips the test process's exit handlers, so a status of 0 can only come from
  // the new program.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "97: the exec failed";
  // argv[0] is the program path; the arguments after it arrive one per line, with "two words" kept
  // as a single argument.
  EXPECT_EQ(read_text(program.string() + ".args"), "--autostart\ntwo words\n");
}

TEST(Restart, AProgramThatCannotStartIsReportedAndThisProcessGoesOn) {
  TempDir dir("tarvex-updater-noexec");
  const fs::path program = dir.path() / "not-executable";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  // Mode 0644 leaves the file unrunnable, so the exec fails and exec_program returns its reason
  // instead of replacing this process.
  fs::permissions(program, fs::perms(0644));
  std::string reason = platform::exec_program(program, {program.string()});
  EXPECT_TRUE(reason.starts_with("Cannot start " + program.string() + ": ")) << reason;
  // A missing program gives the system's "No such file or directory" text after the path.
  std::string missing = platform::exec_program(dir.path() / "gone", {"gone"});
  EXPECT_EQ(missing, "Cannot start " + (dir.path() / "gone").string() + ": No such file or directory");
}

TEST(Restart, TheBaseShellSaysItCannotRestart) {
  // The test shell leaves restarting to the base class.
  test_support::FakeShell shell;
  std::optional<std::string> told;
  // The callback is checked right after the call, so the base shell reports its refusal before
  // restart_app returns.
  shell.restart_app([&](std::string reason) { told = std::move(reason); });
  EXPECT_EQ(told, "Restarting is not supported by this shell");
}

}  // namespace
}  // namespace tarvex::updater
