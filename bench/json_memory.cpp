// Memory left behind by JSON work: resident memory before, after, and after malloc_trim, for
// our free-form Value next to simdjson's DOM doing the same work (a parser made and dropped
// with each document, as a Value is). Each case runs in a fresh process (this program again)
// so every one starts from the same place; min/median/max over the starts.
//
//   bench_json_memory [starts, default 3]     the table
//   bench_json_memory --case NAME             one case; prints "before after idle trimmed ms
//                                             held"
//
// "after" is taken as the work ends, "idle" 1.5 s later (nothing else done), "trimmed" after
// malloc_trim(0) returned what malloc itself keeps; "held" is what malloc has handed out and
// not had back at the end, over the start: what the program itself still holds.
//
// Cases (the document is 50 MB, feed-like), all on the program's own threads: the work runs
// as jobs of a blocking pool of 8 threads, which stay alive to the end:
//   one       parsed and freed in one job
//   eight     8 jobs side by side, each parsing and freeing it
//   handoff   parsed in one job and freed in a later one, 8 times: a value made by one
//             thread and dropped by another
//   note      16 mw_cache_note calls of 5 MB through the command surface (the notes' body
//             answers without touching the disk), arguments as the page sends them: text,
//             parsed where the command runs
#include <malloc.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/note.h"
#include "json_bench_util.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "support/json.h"
#include "support/runtime.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDocument = 50 * 1000 * 1000;
constexpr std::size_t kThreads = 8;

double rss_mib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What malloc has handed out and not had back: all the program holds, whatever malloc
// itself keeps resident besides.
double malloc_in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

// Runs every function as a job of the pool, side by side, and waits for them all.
void run_jobs(support::BlockingPool& pool, std::vector<std::function<void()>> jobs) {
  std::vector<support::BlockingJob<int>> running;
  for (auto& f : jobs)
    running.push_back(support::start_blocking_job(
        [f = std::move(f)] {
          f();
          return 0;
        },
        pool));
  for (auto& j : running)
    if (!j.wait()) std::abort();
}

std::size_t sink = 0;

void parse_value(const std::string& doc) {
  auto v = json::parse_bytes(doc);
  if (!v) std::abort();
  sink += v->is_object();
}

void parse_dom(const std::string& doc) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(doc).get(e)) std::abort();
  sink += e.is_object();
}

class Waiter : public platform::ReplyChannel {
 public:
  explicit Waiter(std::atomic<int>* open) : open_(open) {}
  void resolve_json(std::string) override { done(); }
  void resolve_bytes(std::string) override { done(); }
  void reject(std::string text) override {
    std::fprintf(stderr, "call refused: %s\n", text.c_str());
    done();
  }

 private:
  void done() {
    open_->fetch_sub(1);
    open_->notify_all();
  }
  std::atomic<int>* open_;
};

std::string notes_text(std::size_t target, int salt) {
  std::string s = "{\"notes\":[";
  for (std::size_t i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += "[\"/lib/mw/notes/" + std::to_string(salt) + "/" + n + ".js\",\"" + bench::hex64(i * 31 + salt) +
         "\",\"text/javascript\"]";
  }
  return s + "]}";
}

// The notes as mw_cache_note calls through the command surface, each as the page sends it;
// returns once every call is answered. The notes' body only counts them, after `hold`.
void send_notes(const std::vector<std::string>& notes, std::chrono::milliseconds hold = {}) {
  auto bodies = std::make_shared<commands::CommandBodies>(*commands::real_command_bodies());
  bodies->mw_cache_note = [hold](std::vector<cache::Note> n) -> Result<void> {
    std::this_thread::sleep_for(hold);
    sink += n.size();
    return ok();
  };
  commands::set_command_bodies(bodies);
  std::atomic<int> open{static_cast<int>(notes.size())};
  for (const auto& text : notes)
    commands::dispatch_command(
        platform::Call{"mw_cache_note", platform::JsonText{text}, nullptr, std::make_shared<Waiter>(&open)});
  for (int n = open.load(); n > 0; n = open.load()) open.wait(n);
  commands::set_command_bodies(nullptr);
}

int run_case(const std::string& name) {
  const bool dom = name.rfind("dom-", 0) == 0;
  const std::string what = dom ? name.substr(4) : name;
  auto parse = dom ? parse_dom : parse_value;
  std::string doc = what == "note" ? std::string() : bench::make_feed(kDocument);
  support::BlockingPool pool(kThreads, std::chrono::minutes(1), kThreads);
  std::vector<std::string> notes;
  if (what == "note")
    for (int i = 0; i < 16; ++i) notes.push_back(notes_text(5 * 1000 * 1000, i));
  // Every thread has run once, so their own start-up memory is in "before": the jobs hold
  // each other up until all eight run.
  {
    std::atomic<std::size_t> started{0};
    std::vector<std::function<void()>> warm(kThreads, [&] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
    });
    run_jobs(pool, std::move(warm));
  }
  run_jobs(pool, {[&] { parse(std::string("{\"warm\":[1,2,3]}")); }});
  // The command surface's own threads are made by a round of small calls whose bodies take a
  // while, as the large ones' do: the pool grows as far.
  if (what == "note" && !dom) {
    std::vector<std::string> small;
    for (int i = 0; i < 16; ++i) small.push_back(notes_text(10 * 1000, i));
    send_notes(small, std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  malloc_trim(0);
  const double before = rss_mib();
  const double held_before = malloc_in_use_mib();
  auto t0 = Clock::now();
  if (what == "one") {
    run_jobs(pool, {[&] { parse(doc); }});
  } else if (what == "eight") {
    run_jobs(pool, std::vector<std::function<void()>>(kThreads, [&] { parse(doc); }));
  } else if (what == "handoff") {
    for (std::size_t i = 0; i < kThreads; ++i) {
      std::shared_ptr<void> kept;
      if (dom)
        run_jobs(pool, {[&] {
                   auto p = std::make_shared<simdjson::dom::parser>();
                   simdjson::dom::element e;
                   if (p->parse(doc).get(e)) std::abort();
                   kept = std::move(p);
                 }});
      else
        run_jobs(pool, {[&] { kept = std::make_shared<json::Value>(*json::parse_bytes(doc)); }});
      run_jobs(pool, {[&] { kept.reset(); }});
    }
  } else if (what == "note" && !dom) {
    send_notes(notes);
  } else if (what == "note") {
    std::vector<std::function<void()>> jobs;
    for (auto& text : notes) jobs.push_back([&] { parse(text); });
    run_jobs(pool, std::move(jobs));
  } else {
    std::fprintf(stderr, "no such case: %s\n", name.c_str());
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The pool's last thread may still be dropping the call it answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double after = rss_mib();
  // Kept memory may wait for the work to have stopped a while before it goes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double idle = rss_mib();
  malloc_trim(0);
  const double trimmed = rss_mib();
  std::printf("%.2f %.2f %.2f %.2f %.1f %.2f\n", before, after, idle, trimmed, ms, malloc_in_use_mib() - held_before);
  return sink == 0;
}

struct Row {
  std::vector<double> after, idle, trimmed, ms, held;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--case") == 0) return run_case(argv[2]);
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const char* cases[] = {"one", "eight", "handoff", "note"};
  std::printf(
      "resident memory added by JSON work (MiB over the start), "
      "min/median/max over %d starts; load %s\n",
      starts, bench::load_average().c_str());
  std::printf("%-9s %-8s %24s %24s %24s %24s %8s\n", "case", "reader", "after", "idle 1.5 s", "then malloc_trim", "ms",
              "held");
  for (const char* c : cases) {
    Row rows[2];
    for (int s = 0; s < starts; ++s)
      for (int k = 0; k < 2; ++k) {
        std::string cmd = std::string("'") + argv[0] + "' --case " + (k ? "dom-" : "") + c;
        std::FILE* p = ::popen(cmd.c_str(), "r");
        double before = 0, after = 0, idle = 0, trimmed = 0, ms = 0, held = 0;
        if (!p || std::fscanf(p, "%lf %lf %lf %lf %lf %lf", &before, &after, &idle, &trimmed, &ms, &held) != 6) {
          std::fprintf(stderr, "%s failed\n", cmd.c_str());
          return 1;
        }
        ::pclose(p);
        rows[k].after.push_back(after - before);
        rows[k].idle.push_back(idle - before);
        rows[k].trimmed.push_back(trimmed - before);
        rows[k].ms.push_back(ms);
        rows[k].held.push_back(held);
      }
    for (int k = 0; k < 2; ++k) {
      auto a = bench::spread(rows[k].after), i = bench::spread(rows[k].idle), t = bench::spread(rows[k].trimmed),
           m = bench::spread(rows[k].ms), h = bench::spread(rows[k].held);
      std::printf(
          "%-9s %-8s %7.1f /%7.1f /%7.1f %7.1f /%7.1f /%7.1f %7.1f "
          "/%7.1f /%7.1f %7.0f /%7.0f /%7.0f %8.1f\n",
          c, k ? "simdjson" : "tarvel", a.min, a.median, a.max, i.min, i.median, i.max, t.min, t.median, t.max, m.min,
          m.median, m.max, h.max);
    }
    auto ours = bench::spread(rows[0].ms), peer = bench::spread(rows[1].ms);
    std::printf("%-9s time ours/simdjson (medians) %.2f\n", c, ours.median / peer.median);
  }
  std::printf("load after: %s\n", bench::load_average().c_str());
}
