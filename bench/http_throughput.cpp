// Loopback throughput of http_fetch and http_download next to the curl program fetching the
// same body from the same local test site, plus the cost of one small fetch.
//   bench_http_throughput [MiB, default 512] [rounds, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define TARVEL_TESTS_DIR TARVEL_SOURCE_DIR "/tests"
#include "../tests/common/test_site.h"
#include "support/http.h"

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double best(const std::vector<double>& v) {
  double b = v.empty() ? 0 : v[0];
  for (double x : v) b = std::min(b, x);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t bytes = mib * 1024 * 1024;

  tarvel::testing::TestSite site;
  if (!site.ok()) {
    std::fprintf(stderr, "test site: %s\n", site.error().c_str());
    return 1;
  }
  const std::string url = site.url() + "/bytes/" + std::to_string(bytes);
  const std::string ca = tarvel::testing::TestSite::certs_folder() + "/ca.pem";

  std::vector<double> fetch_t, download_t, curl_t;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    auto f = tarvel::support::http_fetch(url, std::nullopt, std::nullopt, 600);
    fetch_t.push_back(since(t));
    if (!f || f->body.size() != bytes) {
      std::fprintf(stderr, "http_fetch: %s\n", f ? "short body" : f.error().c_str());
      return 1;
    }

    std::uint64_t got = 0;
    tarvel::support::DownloadHandlers count{nullptr, [&](std::string_view c) -> tarvel::Result<void> {
                                     got += c.size();
                                     return tarvel::ok();
                                   }};
    t = std::chrono::steady_clock::now();
    auto d = tarvel::support::http_download(url, count);
    download_t.push_back(since(t));
    if (!d || got != bytes) {
      std::fprintf(stderr, "http_download: %s\n", d ? "short body" : d.error().text.c_str());
      return 1;
    }

    const std::string cmd = "curl -sS --fail --compressed -o /dev/null --cacert '" + ca + "' '" + url + "'";
    t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_t.push_back(since(t));
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  const double fetch = best(fetch_t), download = best(download_t), curl = best(curl_t);
  std::printf("body %llu MiB over loopback TLS, best of %d\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("curl program   %8.1f MB/s\n", mb / curl);
  std::printf("http_fetch     %8.1f MB/s   ratio to curl %.2f\n", mb / fetch, curl / fetch);
  std::printf("http_download  %8.1f MB/s   ratio to curl %.2f\n", mb / download, curl / download);

  // http_fetch holds the body in memory: the first touch of that much fresh memory is a floor
  // that the curl program (writing to /dev/null) never pays.
  {
    auto t0 = std::chrono::steady_clock::now();
    std::string fresh;
    fresh.reserve(bytes);
    const std::string block(65536, 'x');
    for (std::uint64_t i = 0; i < bytes; i += block.size()) fresh.append(block);
    std::printf("filling %llu MiB of fresh memory alone: %.3f s (%.1f MB/s)\n", static_cast<unsigned long long>(mib),
                since(t0), mb / since(t0));
  }

  // One small fetch: a new client, a handshake and the root list every time.
  const int small = 50;
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < small; ++i) {
    auto f = tarvel::support::http_fetch(site.url() + "/static/hello.txt", std::nullopt, std::nullopt, 20);
    if (!f) {
      std::fprintf(stderr, "small fetch: %s\n", f.error().c_str());
      return 1;
    }
  }
  std::printf("small http_fetch %.2f ms per call (%d calls)\n", since(t) * 1000 / small, small);
  return 0;
}
