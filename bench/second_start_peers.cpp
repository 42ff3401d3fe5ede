// The second-start socket with many local peers that never finish a message, each round on a
// fresh server: the time of a real hand-over among them and the process's peak memory.
//   bench_second_start_peers [peers (2000)] [stalled peers' bytes sent, MiB (1)]
// Rounds: peers that say nothing; peers that send the head of a 4 MiB message and stop; a tenth
// as many peers that send part of a 4 MiB payload and stop (followed by a 4 MiB hand-over).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance.h"

using namespace tarvel::platform;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Starts the peak-memory figure afresh from what the process holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int connect_to(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Sends what the server takes; stops when it closes the connection.
void send_some(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

struct Round {
  const char* name;
  int peers;
  std::size_t sent;  // bytes each peer sends after the head; none: not even the head
  bool head;
  std::size_t message;  // payload of the real hand-over
};

void run(const std::string& dir, const Round& r) {
  const std::string path = dir + "/bench-sic";
  std::mutex m;
  std::size_t got = 0;
  reset_peak();
  const long rss0 = status_kib("VmRSS");
  {
    auto server = InstanceServer::listen(path, [&](SecondStart s) {
      std::lock_guard lock(m);
      got += s.args.empty() ? 0 : s.args[0].size();
    });
    if (!server) {
      std::fprintf(stderr, "listen: %s\n", server.error().c_str());
      std::exit(1);
    }
    const std::string head = encode_message_head(kSecondStartData, kSecondStartMaxPayload);
    const std::string part(r.sent, 'a');
    std::vector<int> peers;
    const auto c0 = Clock::now();
    for (int i = 0; i < r.peers; ++i) {
      int fd = connect_to(path);
      if (fd < 0) break;
      peers.push_back(fd);
      if (r.head) send_some(fd, head);
      if (r.sent) send_some(fd, part);
    }
    const double connecting = std::chrono::duration<double>(Clock::now() - c0).count();
    const std::string arg(r.message > 16 ? r.message - 16 : 1, 'x');
    const std::string payload = encode_second_start("/w", {arg});
    const auto t0 = Clock::now();
    const bool ok = send_to_running_instance(path, kSecondStartData, payload);
    const double handover = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = status_kib("VmHWM");
    for (int fd : peers) close(fd);
    std::lock_guard lock(m);
    std::printf("%-34s %5zu peers (%.2f s to connect)  hand-over %s in %7.1f ms  peak RSS +%ld MiB\n", r.name,
                peers.size(), connecting, ok && got == arg.size() ? "done" : "FAILED", handover * 1e3,
                (peak - rss0) / 1024);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t stalled_mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1;
  // Each peer is two descriptors here: its own and the server's.
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarvel-bench-si-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string stalled = "stalled after " + std::to_string(stalled_mib) + " MiB of 4 MiB";
  const Round rounds[] = {
      {"silent", peers, 0, false, 64},
      {"head of 4 MiB only", peers, 0, true, 64},
      {stalled.c_str(), peers / 10, stalled_mib << 20, true, kSecondStartMaxPayload},
  };
  for (const auto& r : rounds) run(dir, r);
  std::filesystem::remove_all(dir);
  return 0;
}
