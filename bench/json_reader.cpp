// Reader throughput on a feed-like document, next to nlohmann::json reading the same bytes.
// Prints MB/s for: the typed downloads reader, our free-form parser, nlohmann's parser;
// also the typed reader on a tenth of the document, so a super-linear cost shows.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json.h"
#include "support/sha256.h"
#include "update/downloads.h"

using Clock = std::chrono::steady_clock;

static std::string make_feed(std::size_t target) {
  std::string s = "{\"version\":\"27.0.0\",\"files\":[";
  for (std::size_t i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += "{\"file\":\"tarvel-setup-" + n + ".exe\",\"sha256\":\"" + tarvel::support::sha256_hex(n) +
         "\",\"bytes\":" + std::to_string(1000003 * i % 987654321) +
         ",\"notes\":\"Build " + n + " \\\"stable\\\" \xc3\xa9t\xc3\xa9 \\u00e9\\n\",\"tags\":[\"win\",\"x64\"]," +
         "\"meta\":{\"ratio\":" + std::to_string(i % 1000) + ".25,\"signed\":true,\"mirror\":null}}";
  }
  s += "]}";
  return s;
}

template <class F>
static double mb_per_s(const std::string& doc, int rounds, F f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    f(doc);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return doc.size() / 1e6 / best;
}

int main() {
  const std::string big = make_feed(10 * 1000 * 1000);
  const std::string small = make_feed(1000 * 1000);
  std::size_t sink = 0;
  auto typed = [&](const std::string& d) {
    auto r = tarvel::update::parse_downloads(d);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str()), std::exit(1);
    sink += r->files.size();
  };
  auto free_form = [&](const std::string& d) {
    auto r = tarvel::json::parse_bytes(d);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str()), std::exit(1);
    sink += r->is_object();
  };
  auto nlohmann_parse = [&](const std::string& d) {
    auto j = nlohmann::json::parse(d);
    sink += j.size();
  };
  std::printf("document: %.1f MB feed-like (%s)\n", big.size() / 1e6, "downloads feed with extra members");
  std::printf("tarvel typed Downloads reader : %8.1f MB/s (1 MB document: %8.1f MB/s)\n", mb_per_s(big, 5, typed),
              mb_per_s(small, 20, typed));
  std::printf("tarvel free-form Value parser : %8.1f MB/s (1 MB document: %8.1f MB/s)\n",
              mb_per_s(big, 5, free_form), mb_per_s(small, 20, free_form));
  std::printf("nlohmann::json::parse         : %8.1f MB/s (1 MB document: %8.1f MB/s)\n",
              mb_per_s(big, 5, nlohmann_parse), mb_per_s(small, 20, nlohmann_parse));
  std::printf("(checksum %zu)\n", sink);
}
