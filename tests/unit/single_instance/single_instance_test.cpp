#include "platform/single_instance.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "common/portable.h"
#include "platform/os/folders.h"
#include "platform/os/utf8_path.h"

using namespace tarvel::platform;

TEST(SecondStartPayload, EncodesFolderThenNulAndEachArgument) {
  EXPECT_EQ(encode_second_start("/home/u", {"tarvel"}), std::string("/home/u\0tarvel", 14));
  EXPECT_EQ(encode_second_start("", {"tarvel", "--module", "demo"}), std::string("\0tarvel\0--module\0demo", 21));
  EXPECT_EQ(encode_second_start("/w", {}), "/w");
}

TEST(SecondStartPayload, RoundTripsThroughTheCurrentForm) {
  std::vector<std::string> args = {"/opt/tarvel", "--module", "a.b", "", "x y"};
  auto m = decode_second_start(kSecondStartData, encode_second_start("/cwd", args));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (SecondStart{"/cwd", args}));
}

TEST(SecondStartPayload, DecodesTheTable) {
  struct Case {
    std::uint64_t dw;
    std::string payload;
    std::optional<SecondStart> want;
  };
  const Case cases[] = {
      // No NUL: the whole text is the folder, no arguments.
      {1543, "/only/folder", SecondStart{"/only/folder", {}}},
      {1543, "", SecondStart{"", {}}},
      {1543, std::string("/f\0a\0\0b", 7), SecondStart{"/f", {"a", "", "b"}}},
      // Bad UTF-8 becomes U+FFFD, one per broken sequence.
      {1543, std::string("/f\0\xff\xe2\x82", 6), SecondStart{"/f", {"\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      // The older form: up to the first NUL, "|" between the items.
      {1542, "/f|tarvel|--module|m", SecondStart{"/f", {"tarvel", "--module", "m"}}},
      {1542, std::string("/f|tarvel\0|ignored", 18), SecondStart{"/f", {"tarvel"}}},
      {1542, "/f", SecondStart{"/f", {}}},
      {0, "/f", std::nullopt},
      {1544, std::string("/f\0a", 4), std::nullopt},
      // Up to the most arguments a message may carry; one more and it is ignored whole,
      // before any of them costs memory.
      {1543, std::string(kSecondStartMaxArgs, '\0'), SecondStart{"", std::vector<std::string>(kSecondStartMaxArgs)}},
      {1543, std::string(kSecondStartMaxArgs + 1, '\0'), std::nullopt},
      {1543, std::string(kSecondStartMaxPayload, '\0'), std::nullopt},
      {1542, "/f" + std::string(kSecondStartMaxArgs, '|'), SecondStart{"/f", std::vector<std::string>(kSecondStartMaxArgs)}},
      {1542, std::string(kSecondStartMaxPayload, '|'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_second_start(c.dw, c.payload), c.want) << c.dw << " " << c.payload.substr(0, 40);
  }
}

TEST(MessageHead, LengthIsBoundedBeforeAnythingIsRead) {
  struct Case {
    std::uint32_t length;
    bool taken;
  } cases[] = {{0, true}, {kSecondStartMaxPayload, true}, {kSecondStartMaxPayload + 1, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    const std::string head = encode_message_head(0x0102030405060708u, c.length);
    ASSERT_EQ(head.size(), kMessageHeadSize);
    auto h = decode_message_head(head);
    ASSERT_EQ(h.has_value(), c.taken) << c.length;
    if (h) {
      EXPECT_EQ(h->dw_data, 0x0102030405060708u);
      EXPECT_EQ(h->length, c.length);
    }
  }
  EXPECT_EQ(encode_message_head(kSecondStartData, 2), std::string("\x07\x06\0\0\0\0\0\0\x02\0\0\0", 12));
  EXPECT_FALSE(decode_message_head(std::string(11, '\0')));
}

class InstanceTransport : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = path_utf8(tarvel::testing::make_temp_folder("tarvel-si")); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(utf8_path(dir_), ec);
  }
  std::string dir_;
};

// The channel to a running instance is a window message on Windows, which comes with the
// desktop backend; until then a later start there finds no instance to hand its arguments to.
#ifdef _WIN32
#define SKIP_WITHOUT_CHANNEL() GTEST_SKIP() << "no single-instance channel on Windows without the desktop backend"
#else
#define SKIP_WITHOUT_CHANNEL() (void)0
#endif

namespace {

// A server that keeps every second start it is handed.
struct RecordingServer {
  explicit RecordingServer(const std::string& path)
      : server(InstanceServer::listen(path, [this](SecondStart s) {
          std::lock_guard lock(m);
          got.push_back(std::move(s));
        })) {}
  std::vector<SecondStart> received() {
    std::lock_guard lock(m);
    return got;
  }
  // The size of each one's first argument (0 for none).
  std::vector<std::size_t> first_argument_sizes() {
    std::vector<std::size_t> sizes;
    for (const auto& s : received()) sizes.push_back(s.args.empty() ? 0 : s.args[0].size());
    return sizes;
  }

  std::mutex m;
  std::vector<SecondStart> got;
  tarvel::Result<std::unique_ptr<InstanceServer>> server;  // last: it goes first, before what it fills
};

}  // namespace

TEST_F(InstanceTransport, LaterStartDeliversAndIsAnswered) {
  SKIP_WITHOUT_CHANNEL();
  RecordingServer rec(dir_ + "/app.tarvel-sic");
  ASSERT_TRUE(rec.server) << rec.server.error();
  EXPECT_TRUE(send_to_running_instance(dir_ + "/app.tarvel-sic", kSecondStartData,
                                       encode_second_start("/w", {"tarvel", "--module", "x"})));
  EXPECT_TRUE(send_to_running_instance(dir_ + "/app.tarvel-sic", 7, "ignored"));
  EXPECT_EQ(rec.received(), (std::vector<SecondStart>{{"/w", {"tarvel", "--module", "x"}}}));
}

#ifndef _WIN32
namespace {

// A peer speaking the socket's bytes directly.
struct RawPeer {
  int fd = -1;
  explicit RawPeer(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A server that neither reads nor closes fails the test instead of hanging it.
    timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }
  RawPeer(RawPeer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What the server sends before it closes; "(silent)" when it does neither within 3 s.
  std::string reply() {
    std::string got;
    char buf[64];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return "(silent)";
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

TEST_F(InstanceTransport, OversizedFramesAreRefusedAndTheServerGoesOn) {
  SKIP_WITHOUT_CHANNEL();
  const std::string path = dir_ + "/app.tarvel-sic";
  RecordingServer rec(path);
  ASSERT_TRUE(rec.server) << rec.server.error();
  const std::string one("\x01\0\0\0\0\0\0\0", 8);
  struct Case {
    std::uint32_t length;
    std::string answer;
  } cases[] = {{kSecondStartMaxPayload, one}, {kSecondStartMaxPayload + 1, ""}, {0xFFFFFFFFu, ""}};
  for (const auto& c : cases) {
    RawPeer peer(path);
    ASSERT_GE(peer.fd, 0);
    std::string head = encode_message_head(kSecondStartData, 0);
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((c.length >> (8 * i)) & 0xFF);
    ASSERT_TRUE(peer.send_all(head));
    // An accepted length gets its payload; a refused one is closed on before any is sent.
    if (!c.answer.empty()) {
      ASSERT_TRUE(peer.send_all(std::string(1, '/') + '\0' + std::string(c.length - 2, 'a')));
    }
    EXPECT_EQ(peer.reply(), c.answer) << c.length;
  }
  // A sender may not send what the server would refuse.
  EXPECT_FALSE(send_to_running_instance(path, kSecondStartData, std::string(kSecondStartMaxPayload + 1, 'a')));
  EXPECT_TRUE(send_to_running_instance(path, kSecondStartData, encode_second_start("/w", {"tarvel"})));
  EXPECT_EQ(rec.first_argument_sizes(), (std::vector<std::size_t>{kSecondStartMaxPayload - 2, 6}));
}

TEST_F(InstanceTransport, SilentPeersHoldNobodyUp) {
  SKIP_WITHOUT_CHANNEL();
  const std::string path = dir_ + "/app.tarvel-sic";
  RecordingServer rec(path);
  ASSERT_TRUE(rec.server) << rec.server.error();
  // One peer says nothing, one stops inside the head, one inside the payload.
  RawPeer quiet(path), half_head(path), half_payload(path);
  ASSERT_TRUE(half_head.send_all(std::string(5, '\x07')));
  ASSERT_TRUE(half_payload.send_all(encode_message_head(kSecondStartData, 100) + "/w"));
  // Each of these would wait out the server's 10 s with a peer before it.
  const SendLimits limits{40, std::chrono::milliseconds(25), std::chrono::milliseconds(3000)};
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(send_to_running_instance(path, kSecondStartData, encode_second_start("/w", {"x"}), limits)) << i;
  EXPECT_EQ(rec.received().size(), 3u);
}

namespace {

// Under a sanitizer the process's resident size also holds its shadow and freed blocks it keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPlainMemory = false;
#else
constexpr bool kPlainMemory = true;
#endif
#else
constexpr bool kPlainMemory = true;
#endif

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Room for `peers` descriptors and the server's own; false when the hard limit is below it.
bool allow_descriptors(rlim_t peers) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  const rlim_t want = peers + 1024;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
  r.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace

// Each of these idle peers once held a thread for its 10 s read time-out, and a real sender
// waited for a free one.
TEST_F(InstanceTransport, ThousandsOfIdlePeersHoldUpNoHandOver) {
  constexpr int kPeers = 2000;
  if (!allow_descriptors(kPeers)) GTEST_SKIP() << "descriptor limit below " << kPeers;
  const std::string path = dir_ + "/app.tarvel-sic";
  RecordingServer rec(path);
  ASSERT_TRUE(rec.server) << rec.server.error();
  // Silent, stopped inside the head, after a full-size head, inside the payload.
  const std::string stops[] = {"", std::string(5, '\x07'),
                               encode_message_head(kSecondStartData, kSecondStartMaxPayload),
                               encode_message_head(kSecondStartData, 100) + "/w"};
  std::vector<RawPeer> peers;
  peers.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    peers.emplace_back(path);
    ASSERT_GE(peers.back().fd, 0) << i;
    const std::string& bytes = stops[i % std::size(stops)];
    // A peer the server has already let go of may find its end closed.
    if (!bytes.empty()) (void)peers.back().send_all(bytes);
  }
  // Well within the 10 s that an idle peer may hold its connection.
  const SendLimits limits{40, std::chrono::milliseconds(25), std::chrono::milliseconds(4000)};
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(send_to_running_instance(path, kSecondStartData,
                                         encode_second_start("/w", {"real", std::to_string(i)}), limits))
        << i;
  const auto got = rec.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (SecondStart{"/w", {"real", "1"}}));
}

namespace {

// Silent peers in a process of their own, so that they take none of this one's descriptors:
// each connects, says nothing, and connects again as soon as the server lets it go.
class ReconnectingPeers {
 public:
  ReconnectingPeers(const std::string& path, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);  // made before the fork
    int ready[2], stop[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has threads.
      close(ready[0]);
      close(stop[1]);
      rlimit r{};
      getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = r.rlim_max;
      setrlimit(RLIMIT_NOFILE, &r);
      auto connect_one = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(fd);
          fd = -1;
        }
        return fd;
      };
      for (int i = 0; i < count; ++i) fds[i] = {connect_one(), POLLIN, 0};
      fds[count] = {stop[0], POLLIN, 0};
      (void)!write(ready[1], "r", 1);
      for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[count].revents) _exit(0);
        for (int i = 0; i < count; ++i) {
          if (!fds[i].revents) continue;
          close(fds[i].fd);
          fds[i].fd = connect_one();
        }
      }
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char c;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~ReconnectingPeers() {
    if (stop_ >= 0) close(stop_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

// The process's descriptor limit lowered for a test, and put back after it.
class LowDescriptorLimit {
 public:
  explicit LowDescriptorLimit(rlim_t limit) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  // Whether a child may raise its own limit to hold `peers` descriptors.
  bool allows_child(rlim_t peers) const { return saved_.rlim_max == RLIM_INFINITY || saved_.rlim_max >= peers + 64; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Opens descriptors of this process's own until `count` are open or none is left.
std::vector<int> take_descriptors(int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

void release(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

double processor_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int kLowLimit = 128;
constexpr int kFloodPeers = 1500;

}  // namespace

// However many peers come and come back, the channel holds a share of the process's
// descriptors: the program still opens its files and pipes, and a real start is answered.
TEST_F(InstanceTransport, PeersLeaveTheProcessItsDescriptors) {
  LowDescriptorLimit limit(kLowLimit);
  ASSERT_TRUE(limit.ok());
  if (!limit.allows_child(kFloodPeers)) GTEST_SKIP() << "descriptor limit below " << kFloodPeers;
  const std::string path = dir_ + "/app.tarvel-sic";
  RecordingServer rec(path);
  ASSERT_TRUE(rec.server) << rec.server.error();
  ReconnectingPeers peers(path, kFloodPeers);
  ASSERT_TRUE(peers.ready());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto own = take_descriptors(kLowLimit / 2);
  EXPECT_EQ(own.size(), static_cast<std::size_t>(kLowLimit / 2));
  release(own);
  const SendLimits limits{40, std::chrono::milliseconds(25), std::chrono::milliseconds(8000)};
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(send_to_running_instance(path, kSecondStartData,
                                         encode_second_start("/w", {"tarvel", "--module", std::to_string(i)}), limits))
        << i;
  EXPECT_EQ(rec.received(), (std::vector<SecondStart>{{"/w", {"tarvel", "--module", "0"}},
                                                      {"/w", {"tarvel", "--module", "1"}}}));
}

// Out of descriptors, the channel waits instead of trading its peers for new ones, and takes
// messages again once the program gives descriptors back.
TEST_F(InstanceTransport, OutOfDescriptorsTheChannelWaitsWithoutSpinning) {
  LowDescriptorLimit limit(kLowLimit);
  ASSERT_TRUE(limit.ok());
  if (!limit.allows_child(kFloodPeers)) GTEST_SKIP() << "descriptor limit below " << kFloodPeers;
  const std::string path = dir_ + "/app.tarvel-sic";
  // The program holds all but a few descriptors, fewer than the channel's share.
  auto held = take_descriptors(kLowLimit);
  ASSERT_GT(held.size(), 16u);
  for (int i = 0; i < 8; ++i) close(held.back()), held.pop_back();
  RecordingServer rec(path);
  ASSERT_TRUE(rec.server) << rec.server.error();
  ReconnectingPeers peers(path, kFloodPeers);
  ASSERT_TRUE(peers.ready());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double before = processor_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(processor_seconds() - before, 0.2);
  release(held);
  const SendLimits limits{40, std::chrono::milliseconds(25), std::chrono::milliseconds(8000)};
  EXPECT_TRUE(send_to_running_instance(path, kSecondStartData, encode_second_start("/w", {"tarvel"}), limits));
  EXPECT_EQ(rec.received(), (std::vector<SecondStart>{{"/w", {"tarvel"}}}));
}

// A peer's announced length is not memory until its bytes arrive, and what stalled peers have
// sent is held under one bound that still leaves room for a full-size message.
TEST_F(InstanceTransport, StalledPeersCostOnlyWhatTheySentUnderOneBound) {
  struct Case {
    int peers;
    std::size_t sent;  // of the 4 MiB payload each announces
  } cases[] = {{100, 0}, {32, 2u << 20}};
  const std::string full = encode_second_start("/", {std::string(kSecondStartMaxPayload - 2, 'b')});
  for (const auto& c : cases) {
    const std::string path = dir_ + "/app.tarvel-sic";
    RecordingServer rec(path);
    ASSERT_TRUE(rec.server) << rec.server.error();
    const std::size_t before = resident_bytes();
    const std::string head = encode_message_head(kSecondStartData, kSecondStartMaxPayload);
    const std::string part = std::string(1, '/') + '\0' + std::string(c.sent, 'a');
    std::vector<RawPeer> peers;
    for (int i = 0; i < c.peers; ++i) {
      peers.emplace_back(path);
      ASSERT_GE(peers.back().fd, 0);
      ASSERT_TRUE(peers.back().send_all(head));
      // The server lets the idlest go once the bound is reached.
      if (c.sent) (void)peers.back().send_all(std::string_view(part).substr(0, c.sent));
    }
    ASSERT_TRUE(send_to_running_instance(path, kSecondStartData, encode_second_start("/w", {"x"})));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    // Announced: 400 MiB and 128 MiB; sent: nothing and 64 MiB.
    if (c.sent == 0 || kPlainMemory) {
      EXPECT_LT(grown, 48u << 20) << c.peers << " peers, " << c.sent << " bytes each";
    }
    EXPECT_TRUE(send_to_running_instance(path, kSecondStartData, full)) << c.peers;
    EXPECT_EQ(rec.first_argument_sizes(), (std::vector<std::size_t>{1, kSecondStartMaxPayload - 2})) << c.peers;
  }
}

// Messages arriving together reach the handler one at a time, and none after the server is gone.
TEST_F(InstanceTransport, HandlerRunsOneAtATimeAndNeverAfterTheEnd) {
  const std::string path = dir_ + "/app.tarvel-sic";
  std::atomic<int> inside{0}, most{0}, calls{0};
  auto server = InstanceServer::listen(path, [&](SecondStart) {
    int now = ++inside;
    most = std::max(most.load(), now);
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  });
  ASSERT_TRUE(server) << server.error();
  const SendLimits limits{40, std::chrono::milliseconds(25), std::chrono::milliseconds(3000)};
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] { answered += send_to_running_instance(path, kSecondStartData, "/w", limits); });
  for (auto& t : senders) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(most, 1);
  // Now end the server with messages waiting behind a running handler: a sender is answered
  // exactly when its message was handled.
  senders.clear();
  answered = 0;
  const int before = calls;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] { answered += send_to_running_instance(path, kSecondStartData, "/w", limits); });
  while (calls == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server->reset();
  const int at_end = calls;
  for (auto& t : senders) t.join();
  EXPECT_EQ(calls, at_end);
  EXPECT_EQ(answered, at_end - before);
}

#else
TEST_F(InstanceTransport, OversizedFramesAreRefusedAndTheServerGoesOn) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, SilentPeersHoldNobodyUp) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, ThousandsOfIdlePeersHoldUpNoHandOver) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, StalledPeersCostOnlyWhatTheySentUnderOneBound) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, HandlerRunsOneAtATimeAndNeverAfterTheEnd) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, PeersLeaveTheProcessItsDescriptors) { SKIP_WITHOUT_CHANNEL(); }
TEST_F(InstanceTransport, OutOfDescriptorsTheChannelWaitsWithoutSpinning) { SKIP_WITHOUT_CHANNEL(); }
#endif

TEST_F(InstanceTransport, NoInstanceGivesUpAfterTheTries) {
  SKIP_WITHOUT_CHANNEL();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_to_running_instance(dir_ + "/none-sic", kSecondStartData, "x", {5, std::chrono::milliseconds(20)}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(InstanceTransport, TheLockAdmitsOneHolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows holds a named mutex, tested with the desktop backend";
#endif
  std::string lock = dir_ + "/app.tarvel-sim";
  EXPECT_TRUE(take_instance_lock(lock));
  // flock is per open file: a second open in the same process contends like another process.
  EXPECT_FALSE(take_instance_lock(lock));
  // A lock file that cannot be made at all does not stop the start.
  EXPECT_TRUE(take_instance_lock(dir_ + "/missing/folder/x-sim"));
}

// The paths are UTF-8 text however the runtime folder is named, and the lock lands there.
TEST_F(InstanceTransport, PathsLiveInTheRuntimeFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names a mutex and a window, tested with the desktop backend";
#endif
  const std::filesystem::path runtime = utf8_path(dir_) / utf8_path("r\xc3\xbcn");
  std::filesystem::create_directories(runtime);
#ifdef _WIN32
  // The user's temporary folder, as the system finds it.
  tarvel::testing::set_env("TMP", path_utf8(runtime));
  tarvel::testing::set_env("TEMP", path_utf8(runtime));
#else
  tarvel::testing::set_env("XDG_RUNTIME_DIR", path_utf8(runtime));
#endif
  auto p = instance_names("app.tarvel");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(utf8_path(p->lock), runtime / "app.tarvel-sim");
  EXPECT_EQ(utf8_path(p->channel), runtime / "app.tarvel-sic");
  EXPECT_TRUE(take_instance_lock(p->lock));
  EXPECT_TRUE(std::filesystem::exists(runtime / "app.tarvel-sim"));
  EXPECT_FALSE(take_instance_lock(p->lock));
}
