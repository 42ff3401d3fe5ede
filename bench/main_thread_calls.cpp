// What a page call costs the main thread (the GTK thread, which paints and takes input): the
// call gate and the dispatcher run here on this program's own thread, as the desktop backend
// runs them, with the real permission tables and command surface, and each call's answer is
// awaited before the next. Two ways, interleaved in every run:
//   before: the arguments parsed on the main thread before dispatch, as they were;
//   after:  the text carried to the command and parsed where it runs (a task's on the pool).
// Rows: mw_cache_note with 5 MB of notes (its job drops them: writing 20,000 notes would only
// add time off the main thread) and a small mw_cache_get (a miss). Per call: main-thread
// processor time and wall time, and the time until the answer came.
// Usage: bench_main_thread_calls [runs, default 7] [calls a run, default 6]
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "cache_bench_util.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "lib/context/permissions.h"
#include "platform/bridge_script.h"
#include "platform/call_gate.h"
#include "support/build_config.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey(64, 'k');
const std::string kLabel = "main";

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class WaitedReply : public platform::ReplyChannel {
 public:
  void resolve_json(std::string) override { done(); }
  void resolve_bytes(std::string) override { done(); }
  void reject(std::string text) override {
    std::fprintf(stderr, "the call was refused: %s\n", text.c_str());
    std::abort();
  }
  Clock::time_point wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return answered_; });
    return at_;
  }

 private:
  void done() {
    std::lock_guard lk(m_);
    at_ = Clock::now();
    answered_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_ = false;
  Clock::time_point at_;
};

const platform::PermissionCheck& tables() {
  static const platform::PermissionCheck check = [](const std::string& c, const std::string& w, const std::string& v,
                                                    const std::string& u) {
    return context::check_command_permission(c, w, v, u);
  };
  return check;
}

platform::CallRequest request(const std::string& command, const std::string& body) {
  const std::string origin = std::string(SITE);
  platform::CallRequest r;
  r.method = "POST";
  r.path = "/" + command;
  r.headers = {{"Origin", origin},
               {"Content-Type", "application/json"},
               {std::string(platform::kInvokeKeyHeader), kKey},
               {std::string(platform::kDocumentOriginHeader), origin}};
  r.body = body;
  r.webview_label = kLabel;
  r.page_url = origin + "/";
  r.invoke_key = kKey;
  r.permission_check = &tables();
  return r;
}

struct Figures {
  double cpu_ms, wall_ms, answer_ms;
};

// One call through the gate and the dispatcher on this thread; `before` parses here first.
Figures one_call(platform::CallRequest in, bool before) {
  auto reply = std::make_shared<WaitedReply>();
  const double cpu0 = thread_cpu_ms();
  const auto t0 = Clock::now();
  platform::Admission a = platform::admit_call(std::move(in));
  auto* call = std::get_if<platform::Call>(&a.outcome);
  if (!call) {
    std::fprintf(stderr, "not admitted: %s\n",
                 std::holds_alternative<platform::Refusal>(a.outcome) ? std::get<platform::Refusal>(a.outcome).text.c_str() : "preflight");
    std::abort();
  }
  if (before) {
    auto value = json::parse_text(std::get<platform::JsonText>(call->payload).text);
    if (!value) std::abort();
    call->payload = std::move(*value);
  }
  call->reply = reply;
  platform::deliver_call(std::move(*call), commands::dispatch_command);
  const auto t1 = Clock::now();
  const double cpu1 = thread_cpu_ms();
  const auto answered = reply->wait();
  return {cpu1 - cpu0, ms(t1 - t0), ms(answered - t0)};
}

std::string notes_text(std::size_t bytes) {
  std::string out = R"({"notes":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    char hash[65];
    std::snprintf(hash, sizeof hash, "%064x", i * 2654435761u);
    out += R"([")" + std::string("/lib/mw/assets/") + std::to_string(i) + R"(.js",")" + hash + R"(","application/javascript"])";
  }
  return out + "]}";
}

void row(const char* label, const std::string& command, const std::string& body, int runs, int calls) {
  std::vector<double> cpu[2], wall[2], answer[2];
  for (int w = 0; w < 2; ++w) (void)one_call(request(command, body), w == 0);  // warm both ways
  for (int r = 0; r < runs; ++r) {
    for (int way = 0; way < 2; ++way) {
      double c = 0, wl = 0, an = 0;
      for (int i = 0; i < calls; ++i) {
        auto f = one_call(request(command, body), way == 0);
        c += f.cpu_ms;
        wl += f.wall_ms;
        an += f.answer_ms;
      }
      cpu[way].push_back(c / calls);
      wall[way].push_back(wl / calls);
      answer[way].push_back(an / calls);
    }
  }
  std::printf("%s (%.2f MB of arguments), ms a call, min / median / max of %d runs of %d calls\n", label,
              body.size() / 1e6, runs, calls);
  auto line = [](const char* what, const std::vector<double>& b, const std::vector<double>& a) {
    auto sb = bench::spread(b), sa = bench::spread(a);
    std::printf("  %-28s before %8.3f / %8.3f / %8.3f   after %8.3f / %8.3f / %8.3f   after/before %.3f\n", what,
                sb.min, sb.median, sb.max, sa.min, sa.median, sa.max, sb.median > 0 ? sa.median / sb.median : 0);
  };
  line("main thread, processor", cpu[0], cpu[1]);
  line("main thread, wall", wall[0], wall[1]);
  line("until the answer, wall", answer[0], answer[1]);
}

// The 1, 5 and 15 minute load averages.
std::string load_average() {
  double l[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = -1;
    std::fclose(f);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 6;
  const std::string home = bench::fresh_data_home();
  auto bodies = std::make_shared<commands::CommandBodies>(*commands::real_command_bodies());
  bodies->mw_cache_note = [](std::vector<cache::Note>) -> Result<void> { return {}; };
  commands::set_command_bodies(bodies);

  const std::string load_before = load_average();
  row("mw_cache_note", "mw_cache_note", notes_text(5'000'000), runs, calls);
  row("mw_cache_get (a miss)", "mw_cache_get", R"({"url":"/lib/mw/bench/none.bin"})", runs, calls * 50);
  std::printf("load average: %s -> %s\n", load_before.c_str(), load_average().c_str());
  commands::set_command_bodies(nullptr);
  std::filesystem::remove_all(home);
}
