// Reader throughput on a feed-like document, next to simdjson (and nlohmann-json) reading the
// same bytes. Prints MB/s (min/median/max of several runs) for:
//   - our free-form Value parser, next to simdjson's DOM parser (a whole tree of every value);
//   - our typed Downloads reader, next to simdjson on-demand reading the same members;
//   - nlohmann::json::parse, for reference;
// each with the ratio of medians to its peer, rounds interleaved so both see the same machine.
// A second document a tenth the size shows any super-linear cost.
//
//   bench_json_reader                 the table
//   bench_json_reader --once NAME     one parse of the large document by NAME (value, dom,
//                                     typed, ondemand, nlohmann) after one uncounted one, as
//                                     in the timed runs, for
//   valgrind --tool=callgrind --toggle-collect='run_*' bench_json_reader --once value
//                                     whose instruction count / bytes is the stable figure
//                                     (bench/json_reader_callgrind.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "json_bench_util.h"
#include "support/json.h"
#include "update/downloads.h"

using Clock = std::chrono::steady_clock;

static std::size_t sink = 0;

[[noreturn]] static void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One parse each, the result (and its destruction) included. Not inlined, so callgrind can
// count each alone (--toggle-collect='run_*').
__attribute__((noinline)) void run_value(const std::string& d) {
  auto r = tarvel::json::parse_bytes(d);
  if (!r) die(r.error());
  sink += r->is_object();
}

__attribute__((noinline)) void run_typed(const std::string& d) {
  auto r = tarvel::update::parse_downloads(d);
  if (!r) die(r.error());
  sink += r->files.size();
}

__attribute__((noinline)) void run_dom(simdjson::dom::parser& p, const simdjson::padded_string& d) {
  simdjson::dom::element doc;
  if (auto e = p.parse(d).get(doc)) die(simdjson::error_message(e));
  sink += doc.is_object();
}

// The typed reader's job done on demand: version and each file's three members, into the
// same structure.
__attribute__((noinline)) void run_ondemand(simdjson::ondemand::parser& p, const simdjson::padded_string& d) {
  tarvel::update::Downloads out;
  auto fail = [](simdjson::error_code e) { die(simdjson::error_message(e)); };
  simdjson::ondemand::document doc;
  if (auto e = p.iterate(d).get(doc)) fail(e);
  simdjson::ondemand::object root;
  if (auto e = doc.get_object().get(root)) fail(e);
  for (auto field : root) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) fail(e);
    if (key == "version") {
      std::string_view v;
      if (auto e = field.value().get_string().get(v)) fail(e);
      out.version = v;
    } else if (key == "files") {
      simdjson::ondemand::array files;
      if (auto e = field.value().get_array().get(files)) fail(e);
      for (auto elem : files) {
        simdjson::ondemand::object o;
        if (auto e = elem.get_object().get(o)) fail(e);
        tarvel::update::Listed l;
        for (auto m : o) {
          std::string_view k;
          if (auto e = m.unescaped_key().get(k)) fail(e);
          if (k == "file" || k == "sha256") {
            std::string_view v;
            if (auto e = m.value().get_string().get(v)) fail(e);
            (k == "file" ? l.file : l.sha256) = v;
          } else if (k == "bytes") {
            if (auto e = m.value().get_uint64().get(l.bytes)) fail(e);
          } else {
            // unknown members are skipped, as the typed reader does
          }
        }
        out.files.push_back(std::move(l));
      }
    }
  }
  sink += out.files.size();
}

__attribute__((noinline)) void run_nlohmann(const std::string& d) {
  auto j = nlohmann::json::parse(d);
  sink += j.size();
}

struct Stats {
  double min, median, max;
};

static Stats stats(std::vector<double> mbps) {
  std::sort(mbps.begin(), mbps.end());
  return {mbps.front(), mbps[mbps.size() / 2], mbps.back()};
}

// Runs a and b in turns, `rounds` times each; MB/s of every run.
static std::pair<Stats, Stats> race(std::size_t bytes, int rounds, const std::function<void()>& a,
                                    const std::function<void()>& b) {
  std::vector<double> ra, rb;
  auto time = [bytes](const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return bytes / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  a(), b();  // warm-up: page in, let simdjson size its buffers
  for (int r = 0; r < rounds; ++r) {
    ra.push_back(time(a));
    rb.push_back(time(b));
  }
  return {stats(ra), stats(rb)};
}

static void row(const char* name, Stats s, const char* peer, double ratio) {
  std::printf("%-34s %8.1f %8.1f %8.1f", name, s.min, s.median, s.max);
  if (peer)
    std::printf("   %5.2fx %s\n", ratio, peer);
  else
    std::printf("\n");
}

int main(int argc, char** argv) {
  // Keep buffers as the program's worker threads, where arguments are read, do.
  tarvel::json::keep_buffers_until_idle();
  const std::string big = tarvel::bench::make_feed(10 * 1000 * 1000);
  const simdjson::padded_string big_padded(big);
  simdjson::dom::parser dom;
  simdjson::ondemand::parser ondemand;

  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    std::string_view what = argv[2];
    // The uncounted warm-up: the same work outside the run_* functions.
    if (what == "value") {
      auto r = tarvel::json::parse_bytes(big);
      sink += r.has_value();
    } else if (what == "typed") {
      auto r = tarvel::update::parse_downloads(big);
      sink += r.has_value();
    } else if (what == "dom") {
      simdjson::dom::element doc;
      sink += dom.parse(big_padded).get(doc) == simdjson::SUCCESS;
    } else if (what == "ondemand") {
      simdjson::ondemand::document doc;
      simdjson::ondemand::array files;
      if (ondemand.iterate(big_padded).get(doc) == simdjson::SUCCESS && doc["files"].get_array().get(files) == simdjson::SUCCESS)
        for (auto f : files) sink += f.error() == simdjson::SUCCESS;
    } else if (what == "nlohmann") {
      sink += nlohmann::json::parse(big).size();
    }
    sink = 0;
    if (what == "value")
      run_value(big);
    else if (what == "typed")
      run_typed(big);
    else if (what == "dom")
      run_dom(dom, big_padded);
    else if (what == "ondemand")
      run_ondemand(ondemand, big_padded);
    else if (what == "nlohmann")
      run_nlohmann(big);
    else
      die("--once value|typed|dom|ondemand|nlohmann");
    std::printf("%zu bytes (checksum %zu)\n", big.size(), sink);
    return 0;
  }
  if (argc != 1) die("usage: bench_json_reader [--once value|typed|dom|ondemand|nlohmann]");

  const std::string small = tarvel::bench::make_feed(1000 * 1000);
  const simdjson::padded_string small_padded(small);
  std::printf("load %s\n", tarvel::bench::load_average().c_str());
  std::printf("simdjson %s: DOM on %s, on-demand on %s\n", SIMDJSON_STRINGIFY(SIMDJSON_VERSION),
              simdjson::get_active_implementation()->name().c_str(),
              SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
  for (int pass = 0; pass < 2; ++pass) {
    const std::string& doc = pass == 0 ? big : small;
    const simdjson::padded_string& padded = pass == 0 ? big_padded : small_padded;
    const int rounds = pass == 0 ? 9 : 41;
    std::printf("\ndocument: %.1f MB feed-like (downloads feed with extra members), %d runs each\n",
                doc.size() / 1e6, rounds);
    std::printf("%-34s %8s %8s %8s   %s\n", "MB/s", "min", "median", "max", "median / peer's");
    auto [value, dom_s] = race(doc.size(), rounds, [&] { run_value(doc); }, [&] { run_dom(dom, padded); });
    row("tarvel free-form Value parser", value, "simdjson DOM", value.median / dom_s.median);
    row("simdjson DOM parse", dom_s, nullptr, 0);
    auto [typed, od] = race(doc.size(), rounds, [&] { run_typed(doc); }, [&] { run_ondemand(ondemand, padded); });
    row("tarvel typed Downloads reader", typed, "simdjson on-demand", typed.median / od.median);
    row("simdjson on-demand (same members)", od, nullptr, 0);
    auto [nl, dom2] = race(doc.size(), pass == 0 ? 3 : 9, [&] { run_nlohmann(doc); }, [&] { run_dom(dom, padded); });
    row("nlohmann::json::parse", nl, "simdjson DOM", nl.median / dom2.median);
  }
  std::printf("\n(checksum %zu; load %s)\n", sink, tarvel::bench::load_average().c_str());
}
