// Downloads an installer from the local test site the way an update does (streamed, hashed
// and written while it arrives, digest compared, renamed) and, in the same run and from the
// same server and address, the curl program as peers:
//   curl -o /dev/null            the transport alone (the yardstick)
//   curl -o file                 transport and writing
//   curl | openssl dgst -sha256  transport and hashing
// and the same download with every chunk hashed and written on the receiving thread, to show
// what the overlap gains.
// Each is run several times, interleaved; min/median/max of each and the ratio of each to the
// transport alone are printed (lower is better).
//
//   build/test/bench/bench_update_download [MiB, default 256] [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#define TARVEL_TESTS_DIR TARVEL_SOURCE_DIR "/tests"
#include "../tests/common/test_site.h"
#include "platform/os/file.h"
#include "support/http.h"
#include "support/sha256.h"
#include "update/install.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Series {
  const char* name;
  std::vector<double> seconds;
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> v = seconds;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

// Runs a shell command and gives what it printed, or nothing when it failed.
std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// Streams url into `file`, hashing and writing each chunk on the receiving thread.
bool download_serially(const std::string& url, const std::string& file, const std::string& sha) {
  tarvel::platform::File out;
  tarvel::support::Sha256 digest;
  tarvel::support::DownloadHandlers handlers;
  handlers.on_start = [&](std::uint16_t) -> tarvel::Result<void> {
    auto f = tarvel::platform::File::create(file, 0644);
    if (!f) return tarvel::fail(f.error());
    out = std::move(*f);
    return tarvel::ok();
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    digest.update(chunk);
    return out.write_all(chunk);
  };
  auto r = tarvel::support::http_download(url, handlers);
  const bool closed = out.close().has_value();
  return r && closed && digest.finish_hex() == sha;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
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
  // The same protocol as ours: HTTP/1.1 over TLS to the same server, one fresh connection.
  const std::string curl =
      "curl -s --fail --http1.1 --cacert '" + std::string(tarvel::kTestCaPath) + "' '" + url + "'";

  Series ours{"download_installer", {}};
  Series transport{"curl -o /dev/null", {}};
  Series to_file{"curl -o file", {}};
  Series hashed{"curl | openssl dgst -sha256", {}};
  Series serial{"all on the receiving thread", {}};
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto got = tarvel::update::download_installer(url, target + ".part", target, sha);
    ours.seconds.push_back(since(t));
    if (!got || fs::file_size(target) != n) {
      std::fprintf(stderr, "download_installer: %s\n", got ? "wrong size" : got.error().c_str());
      return 1;
    }
    fs::remove(target);

    t = Clock::now();
    const bool serial_ok = download_serially(url, target, sha);
    serial.seconds.push_back(since(t));
    if (!serial_ok) {
      std::fprintf(stderr, "download on the receiving thread failed\n");
      return 1;
    }
    fs::remove(target);

    t = Clock::now();
    auto a = run(curl + " -o /dev/null");
    transport.seconds.push_back(since(t));

    t = Clock::now();
    auto b = run(curl + " -o '" + curl_out + "'");
    to_file.seconds.push_back(since(t));
    if (!a || !b || fs::file_size(curl_out) != n) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    fs::remove(curl_out);

    t = Clock::now();
    auto c = run(curl + " | openssl dgst -sha256");
    hashed.seconds.push_back(since(t));
    if (!c || c->find(sha) == std::string::npos) {
      std::fprintf(stderr, "curl | openssl dgst: wrong digest\n");
      return 1;
    }
  }
  fs::remove_all(dir);

  const double mb = static_cast<double>(n) / (1 << 20);
  const double base = transport.median();
  std::printf("body: %llu MiB over loopback TLS from the test site, %d rounds\n", static_cast<unsigned long long>(mib),
              rounds);
  std::printf("%-30s %8s %8s %8s %10s %14s\n", "", "min s", "median s", "max s", "MiB/s", "median ratio");
  for (const Series* s : {&transport, &to_file, &hashed, &serial, &ours}) {
    std::printf("%-30s %8.3f %8.3f %8.3f %10.1f %14.2f\n", s->name, s->min(), s->median(), s->max(),
                mb / s->median(), s->median() / base);
  }
  std::printf("download_installer / curl -o /dev/null: min %.2f, median %.2f\n", ours.min() / transport.min(),
              ours.median() / base);
  return 0;
}
