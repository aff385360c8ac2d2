// The asynchronous upload of dry-run mode: latency wait, parsing on the
// blocking pool, and the answer the pipeline sees.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

struct AsyncWorld {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  boost::asio::thread_pool blocking{1};
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::set<std::thread::id> parser_threads;
};

boost::asio::awaitable<void> recorded_sleep(std::shared_ptr<AsyncWorld> w, std::chrono::milliseconds d) {
  std::lock_guard lock(w->mutex);
  w->sleeps.push_back(d);
  co_return;
}

std::shared_ptr<MockServer> async_mock(const std::shared_ptr<AsyncWorld>& w) {
  w->world->summary = good_summary();
  w->world->analysis = good_match();
  MockEnvironment env = fake_environment(w->world);
  auto inner = env.parse_summary;
  env.parse_summary = [w, inner](std::span<const std::uint8_t> b, std::string_view n) {
    {
      std::lock_guard lock(w->mutex);
      w->parser_threads.insert(std::this_thread::get_id());
    }
    return inner(b, n);
  };
  env.sleep = [w](std::chrono::milliseconds d) { return recorded_sleep(w, d); };
  env.blocking = w->blocking.get_executor();
  return MockServer::create(open_policy(), std::move(env), test_config());
}

tarvex_api::UploadAnswer run_upload(boost::asio::io_context& io, const std::shared_ptr<MockServer>& mock,
                                    tarvex_api::UploadRequest req) {
  auto fut = boost::asio::co_spawn(io, mock->upload_replay(std::move(req)), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

TEST(MockAsyncUpload, WaitsTheLatencyAndParsesOffTheCallingThread) {
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  boost::asio::io_context io;
  auto answer = run_upload(io, mock, upload("abc"));
  EXPECT_TRUE(answer.status.is(UploadStatus::Kind::Queued)) << answer.status.type_name();

  std::lock_guard lock(w->mutex);
  EXPECT_EQ(w->sleeps, std::vector<std::chrono::milliseconds>{MOCK_UPLOAD_LATENCY});
  ASSERT_EQ(w->parser_threads.size(), 1u);
  EXPECT_NE(*w->parser_threads.begin(), std::this_thread::get_id()) << "parsing must run on the blocking pool";
}

TEST(MockAsyncUpload, LogsTheRequestLine) {
  auto& tap = LogTap::instance();
  const auto mark = tap.mark();
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  boost::asio::io_context io;
  run_upload(io, mock, upload("abc", "Nice Game.StormReplay", mpq_bytes(80)));
  EXPECT_EQ(count_of(tap.since(mark),
                     "[DRY RUN \u2022 MOCK SERVER] POST /api/upload-replay Nice Game.StormReplay (80 bytes) -> HTTP 202"),
            1u);
}

}  // namespace
}  // namespace tarvex::mock_server::testing
