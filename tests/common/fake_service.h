#pragma once
// A scripted stand-in for the web service on loopback: each path answers from
// its queue of replies (then from its fallback reply), and every request is
// recorded. Also the helpers the service-client tests share: a runtime of two
// thread pools and a transport whose back-off sleeps are only recorded.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex_api.h"

namespace tarvex::testing {

struct Reply {
  Reply(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json",
        std::vector<std::pair<std::string, std::string>> headers_ = {},
        std::chrono::milliseconds delay_ = std::chrono::milliseconds(0), bool cut_short_ = false)
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)), headers(std::move(headers_)),
        delay(delay_), cut_short(cut_short_) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (a stalled service).
  std::chrono::milliseconds delay{0};
  // Announce the whole body but send only its first half, then drop the line.
  bool cut_short = false;
  // A huge body made as it is sent: `body`, then this many "x", then `tail`
  // (with its length announced, or in chunks of unknown total).
  std::size_t filler_bytes = 0;
  std::string tail;
  bool chunked = false;
};

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  std::map<std::string, httplib::MultipartFormData> parts;
  // When the request had been read in whole.
  std::chrono::steady_clock::time_point at{};

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class FakeService {
 public:
  FakeService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeService() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues replies for a path, answered in order.
  FakeService& on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    script_[path].push_back(std::move(reply));
    return *this;
  }
  // The reply once a path's queue is empty.
  FakeService& always(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    fallback_[path] = std::move(reply);
    return *this;
  }
  // A reply made from the request once a path's queue is empty, ahead of its
  // fallback; called under the service's lock, so it may keep state freely.
  using Responder = std::function<Reply(const Recorded&)>;
  FakeService& respond(const std::string& path, Responder responder) {
    std::lock_guard lock(mutex_);
    responders_[path] = std::move(responder);
    return *this;
  }

  std::vector<Recorded> requests(const std::string& path = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& r : log_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }
  std::size_t count(const std::string& path = {}) const { return requests(path).size(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      Recorded r;
      r.method = req.method;
      r.path = req.path;
      r.body = req.body;
      r.at = std::chrono::steady_clock::now();
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      for (const auto& [k, v] : req.files) r.parts.emplace(k, v);
      log_.push_back(std::move(r));
      auto& queue = script_[req.path];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (auto rit = responders_.find(req.path); rit != responders_.end()) {
        reply = rit->second(log_.back());
      } else if (auto it = fallback_.find(req.path); it != fallback_.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "no script for " + req.path;
        reply.content_type = "text/plain";
      }
    }
    for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping_;
         waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
    if (reply.filler_bytes > 0 || reply.chunked) {
      auto shared = std::make_shared<Reply>(reply);
      const std::size_t total = reply.body.size() + reply.filler_bytes + reply.tail.size();
      // Pieces of at most 64 KiB, so the test's own memory stays small.
      auto provide = [shared, total](std::size_t offset, httplib::DataSink& sink) {
        static const std::string filler(64 * 1024, 'x');
        const Reply& r = *shared;
        if (offset >= total) return false;
        const std::size_t head_end = r.body.size(), filler_end = head_end + r.filler_bytes;
        if (offset < head_end) return sink.write(r.body.data() + offset, head_end - offset);
        if (offset < filler_end) return sink.write(filler.data(), std::min(filler.size(), filler_end - offset));
        return sink.write(r.tail.data() + (offset - filler_end), total - offset);
      };
      if (reply.chunked) {
        res.set_chunked_content_provider(reply.content_type,
                                         [provide, total](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           return provide(offset, sink);
                                         });
      } else {
        res.set_content_provider(total, reply.content_type,
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return provide(offset, sink);
                                 });
      }
      return;
    }
    if (reply.cut_short) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(body->size(), reply.content_type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type.c_str());
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> script_;
  std::map<std::string, Reply> fallback_;
  std::map<std::string, Responder> responders_;
  std::vector<Recorded> log_;
};

// A port on loopback that nothing listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

inline std::filesystem::path temp_dir(const std::string& name) {
  auto base = std::filesystem::temp_directory_path() /
              ("tarvex-" + name + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(base);
  return base;
}

// A clock that stands still: sleeps end at once and are only recorded, the
// wall clock reads a fixed instant.
class RecordingClock final : public rt::Clock {
 public:
  time_point now() const override { return time_point{}; }
  std::chrono::system_clock::time_point wall_now() const override { return wall; }
  rt::Task<bool> sleep_until(time_point deadline, std::optional<rt::CancellationToken> = std::nullopt) override {
    {
      std::lock_guard lock(mutex);
      sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()));
    }
    return done();
  }

  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  mutable std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  static rt::Task<bool> done() { co_return true; }
};

// Two pools as the program has them: tasks, and blocking work.
struct Runtime {
  boost::asio::thread_pool tasks{2};
  boost::asio::thread_pool blocking{2};
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::vector<std::chrono::milliseconds>& sleeps = clock->sleeps;
  std::chrono::system_clock::time_point& fixed_now = clock->wall;

  // A client with short time-outs and the standing clock.
  tarvex_api::Transport transport(std::chrono::milliseconds total_timeout = std::chrono::milliseconds(5000)) {
    auto settings = tarvex_api::client_settings();
    settings.total_timeout = total_timeout;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    return tarvex_api::Transport{std::move(*http::Client::create(settings)), blocking.get_executor(), clock};
  }

  template <class T>
  T run(rt::Task<T> task) {
    return boost::asio::co_spawn(tasks, std::move(task), boost::asio::use_future).get();
  }

  ~Runtime() {
    tasks.join();
    blocking.join();
  }
};

inline std::shared_ptr<const std::vector<std::uint8_t>> bytes(std::string_view s) {
  return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end());
}

}  // namespace tarvex::testing
