// A test host on the real shell: the program's configuration (so the same
// Content-Security-Policy) and exit path, a test page, and commands that let
// the page exercise replies, rejections, events from many threads and a
// close while a background thread still runs. Findings go to stdout as
// "REPORT <name> <ok|FAIL> <detail>".

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app.h"
#include "logging.h"
#include "platform/shell.h"

namespace tarvex::platform {
std::span<const EmbeddedFile> test_page_assets();
}

namespace {

using tarvex::json::Value;
using tarvex::platform::Invocation;
using tarvex::platform::Shell;

Shell* g_shell = nullptr;

// A joinable thread left at exit would abort the process: the exit path must
// not care.
std::thread g_background;

const Value& arg(const Invocation& inv, std::string_view key) {
  static const Value null;
  const Value* v = inv.args.find(key);
  return v ? *v : null;
}

bool handle(Invocation& inv) {
  if (inv.command == "report") {
    const Value& detail = arg(inv, "detail");
    std::printf("REPORT %s %s %s\n", arg(inv, "name").as_string().c_str(), arg(inv, "ok").as_bool() ? "ok" : "FAIL",
                detail.is_string() ? detail.as_string().c_str() : "");
    std::fflush(stdout);
    inv.reply.resolve(nullptr);
    return true;
  }
  if (inv.command == "echo") {
    tarvex::json::Object out;
    out.emplace_back("echoed", inv.args);
    inv.reply.resolve(Value(std::move(out)));
    return true;
  }
  if (inv.command == "fail") {
    inv.reply.reject("it failed: \"quoted\" \\ back");
    return true;
  }
  if (inv.command == "burst") {
    int threads = static_cast<int>(arg(inv, "threads").as_i64().value_or(1));
    int count = static_cast<int>(arg(inv, "count").as_i64().value_or(1));
    // Emitters and the reply run off the main thread, as background work would.
    std::thread([threads, count, reply = inv.reply] {
      std::vector<std::thread> emitters;
      for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([t, count] {
          for (int i = 0; i < count; ++i) {
            tarvex::json::Object p;
            p.emplace_back("t", Value(t));
            p.emplace_back("i", Value(i));
            (void)g_shell->emit("seq", Value(std::move(p)));
          }
        });
      }
      for (auto& e : emitters) e.join();
      tarvex::json::Object r;
      r.emplace_back("sent", Value(threads * count));
      reply.resolve(Value(std::move(r)));
    }).detach();
    return true;
  }
  if (inv.command == "start_background_work") {
    g_background = std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    inv.reply.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  tarvex::prepare_display_environment();
  tarvex::logging::install();
  tarvex::platform::ShellOptions options;
  options.config = tarvex::build_config_on_large_stack();
  options.config.main_window.title = "Bridge Test Host";
  options.single_instance = false;
  options.invoke_handler = handle;
  options.setup = [](Shell& shell) -> std::expected<void, std::string> {
    g_shell = &shell;
    shell.show_main_window();
    return {};
  };
  options.assets = tarvex::platform::test_page_assets();
  int status = tarvex::platform::run_shell(std::move(options), argc, argv);
  tarvex::end_process(status);
}
