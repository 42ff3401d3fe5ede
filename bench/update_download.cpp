// Downloads a 256 MiB installer from the local test site the way an update does (streamed,
// hashed while it arrives, renamed) and, in the same run, `curl -o` followed by `sha256sum`
// on the same body. Prints both throughputs and their ratio.
//
//   build/test/bench/bench_update_download [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#define TARVEL_TESTS_DIR TARVEL_SOURCE_DIR "/tests"
#include "../tests/common/test_site.h"
#include "support/sha256.h"
#include "update/install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t n = mib << 20;

  tarvel::testing::TestSite site;
  if (!site.ok()) {
    std::fprintf(stderr, "test site: %s\n", site.error().c_str());
    return 1;
  }
  // The site's generated body, hashed here once for the listed digest.
  tarvel::support::Sha256 expected;
  {
    std::string block(1 << 20, '\0');
    for (std::uint64_t off = 0; off < n; off += block.size()) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), n - off));
      for (std::size_t i = 0; i < take; ++i) block[i] = tarvel::testing::TestSite::pattern_byte(off + i);
      expected.update(std::string_view(block.data(), take));
    }
  }
  const std::string sha = expected.finish_hex();
  const std::string url = site.url() + "/bytes/" + std::to_string(n);

  std::string templ = (fs::temp_directory_path() / "tarvel-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(templ.data());
  const std::string target = dir + "/tarvel-setup.exe";
  const std::string curl_out = dir + "/curl.bin";
  const std::string curl_cmd = "curl -s --fail --cacert '" + std::string(tarvel::TEST_CA_PATH) + "' -o '" + curl_out +
                               "' '" + url + "' && sha256sum '" + curl_out + "' > '" + dir + "/curl.sha'";

  std::vector<double> ours, curls;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto got = tarvel::update::download_installer(url, target + ".part", target, sha);
    auto t1 = Clock::now();
    if (!got) {
      std::fprintf(stderr, "download: %s\n", got.error().c_str());
      return 1;
    }
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());

    t0 = Clock::now();
    if (std::system(curl_cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl -o + sha256sum failed\n");
      return 1;
    }
    t1 = Clock::now();
    curls.push_back(std::chrono::duration<double>(t1 - t0).count());
    fs::remove(target);
    fs::remove(curl_out);
  }
  fs::remove_all(dir);

  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const double mb = static_cast<double>(n) / (1 << 20);
  std::printf("body: %llu MiB, %d rounds, best of each\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("download_installer (stream + SHA-256 + rename): %.3f s, %.1f MiB/s\n", best(ours), mb / best(ours));
  std::printf("curl -o + sha256sum:                            %.3f s, %.1f MiB/s\n", best(curls), mb / best(curls));
  std::printf("ratio (ours / curl throughput): %.2f\n", best(curls) / best(ours));
  return 0;
}
