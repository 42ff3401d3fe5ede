// The POSIX half of platform/single_instance.h: the lock file and the Unix socket.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/os/file_lock.h"
#include "platform/os/folders.h"

namespace tarvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits for fd to be ready until the deadline; false on time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, data, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_le(char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool take_instance_lock(const std::string& lock_path) {
  auto lock = FileLock::try_take(lock_path);
  if (!lock) return true;
  if (!lock->held()) return false;
  // Kept: the lock lives with the process.
  static std::mutex kept_mutex;
  static std::vector<FileLock> kept;
  std::lock_guard guard(kept_mutex);
  kept.push_back(std::move(*lock));
  return true;
}

Result<InstanceNames> instance_names(std::string_view identifier) {
  auto dir = runtime_folder();
  if (!dir) return fail(dir.error());
  const std::string name(identifier);
  return InstanceNames{(*dir / (name + "-sim")).string(), (*dir / (name + "-sic")).string()};
}

bool send_to_running_instance(const std::string& channel, std::uint64_t dw_data, std::string_view payload,
                              const SendLimits& limits) {
  sockaddr_un addr;
  if (!fill_address(channel, addr)) return false;
  if (payload.size() > kSecondStartMaxPayload) return false;
  int fd = -1;
  for (int attempt = 0; attempt < limits.tries; ++attempt) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(limits.pause);
  }
  if (fd < 0) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = Clock::now() + limits.send_timeout;
  const std::string header = encode_message_head(dw_data, static_cast<std::uint32_t>(payload.size()));
  char answer[8];
  bool ok = write_all(fd, header.data(), header.size(), deadline) &&
            write_all(fd, payload.data(), payload.size(), deadline) &&
            read_all(fd, answer, sizeof answer, deadline);
  close(fd);
  return ok;
}

namespace {

// A sender has this long from its connection to the end of its message.
constexpr auto kReadTimeout = std::chrono::seconds(10);
// The payloads being read or waiting for the handler hold at most this much together: room for
// a full-size message beside stalled ones, whatever the number of peers.
constexpr std::size_t kBufferedLimit = 16u << 20;
constexpr std::size_t kMaxReading = 256;  // connections being read
// The connections, being read or waiting for their answer, hold at most this share of the
// process's descriptors (a quarter) and never more than kMaxReading: the rest are the
// program's own, for its windows, files and event loops.
constexpr rlim_t kDescriptorShare = 4;
// A connection makes way for a newer one only after this long without a byte: a sender that
// connected writes at once, and gets to before the peers behind it push it out.
constexpr auto kSilentGrace = std::chrono::milliseconds(5);
constexpr std::size_t kMaxWaiting = 64;   // whole messages waiting for the handler
constexpr std::size_t kReadChunk = 64u << 10;
// Read from one connection in one turn at most, so that a fast sender does not starve others.
constexpr std::size_t kTurnBudget = 4 * kReadChunk;
constexpr int kAcceptBatch = 64;
// Out of descriptors or memory, the socket is left alone this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// How many connections may be open at once, by the process's current descriptor limit.
std::size_t connection_bound() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMaxReading;
  return static_cast<std::size_t>(std::clamp<rlim_t>(r.rlim_cur / kDescriptorShare, 1, kMaxReading));
}

// A whole message, with the connection that waits for its answer.
struct Message {
  int fd = -1;
  std::uint64_t dw_data = 0;
  std::vector<char> payload;
};

int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
}

// What the reader thread and the caller thread share.
struct Channel {
  int fd = -1;
  int wake[2] = {-1, -1};
  InstanceServer::Handler handler;
  std::mutex m;  // guards waiting and stopped
  std::condition_variable cv;
  std::deque<Message> waiting;
  bool stopped = false;
  // What the waiting messages (and the one being handled) hold; the reader counts it in its limits.
  std::atomic<std::size_t> waiting_bytes{0};
  std::atomic<std::size_t> waiting_count{0};
};

}  // namespace

// Two threads: the reader polls the socket and every connection (non-blocking, so a silent or
// slow peer holds no thread) and hands whole messages to the caller, which runs the handler
// one message at a time and answers.
struct InstanceServer::Impl {
  Channel ch;
  std::string path;
  std::thread reader;
  std::thread caller;
};

namespace {

class Reader {
 public:
  explicit Reader(Channel& ch) : ch_(ch), scratch_(kReadChunk) {}
  ~Reader() {
    for (auto& c : conns_)
      if (!c.done) close(c.fd);
  }
  void run();

 private:
  struct Conn {
    int fd;
    Clock::time_point deadline;
    Clock::time_point last_byte;  // or the connection's time, before any
    char head[kMessageHeadSize] = {};
    std::size_t head_got = 0;
    MessageHead h;
    std::vector<char> payload;  // grows with what arrived, never past h.length
    bool done = false;          // closed or handed on; swept after the turn
  };

  void drop(Conn& c);
  Conn* idlest(const Conn* keep, bool holding_bytes, Clock::time_point silent_since = Clock::time_point::max());
  bool evict_idlest(const Conn* keep, bool holding_bytes);
  bool make_room(const Conn& c, std::size_t more);
  bool took(Conn& c, ssize_t r, Clock::time_point now);
  void read(Conn& c, Clock::time_point now);
  void hand_on(Conn& c);
  void accept_some(Clock::time_point now);

  Channel& ch_;
  std::list<Conn> conns_;  // in the order they came, so by deadline
  std::size_t reading_ = 0;
  std::size_t buffered_ = 0;  // the payloads' capacity
  std::vector<char> scratch_;
  Clock::time_point accept_after_{};
};

void Reader::drop(Conn& c) {
  close(c.fd);
  buffered_ -= c.payload.capacity();
  std::vector<char>().swap(c.payload);
  c.done = true;
  --reading_;
}

// The connection that has gone longest without sending anything, if it has sent nothing since
// silent_since.
Reader::Conn* Reader::idlest(const Conn* keep, bool holding_bytes, Clock::time_point silent_since) {
  Conn* found = nullptr;
  for (auto& c : conns_) {
    if (c.done || &c == keep || (holding_bytes && c.payload.capacity() == 0) || c.last_byte > silent_since) continue;
    if (!found || c.last_byte < found->last_byte) found = &c;
  }
  return found;
}

// Closes it, unanswered.
bool Reader::evict_idlest(const Conn* keep, bool holding_bytes) {
  Conn* c = idlest(keep, holding_bytes);
  if (!c) return false;
  drop(*c);
  return true;
}

bool Reader::make_room(const Conn& c, std::size_t more) {
  while (buffered_ + ch_.waiting_bytes.load() + more > kBufferedLimit)
    if (!evict_idlest(&c, true)) return false;
  return true;
}

// False when the connection has nothing more to give now; a closed or broken one is dropped.
bool Reader::took(Conn& c, ssize_t r, Clock::time_point now) {
  if (r > 0) {
    c.last_byte = now;
    return true;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  drop(c);
  return false;
}

void Reader::read(Conn& c, Clock::time_point now) {
  std::size_t budget = kTurnBudget;
  while (!c.done) {
    if (c.head_got < kMessageHeadSize) {
      ssize_t r = recv(c.fd, c.head + c.head_got, kMessageHeadSize - c.head_got, 0);
      if (!took(c, r, now)) return;
      c.head_got += static_cast<std::size_t>(r);
      if (c.head_got < kMessageHeadSize) continue;
      auto h = decode_message_head(std::string_view(c.head, kMessageHeadSize));
      if (!h) {
        drop(c);
        return;
      }
      c.h = *h;
      if (c.h.length == 0) hand_on(c);
      continue;
    }
    if (budget == 0) return;
    const std::size_t want = std::min({c.h.length - c.payload.size(), scratch_.size(), budget});
    ssize_t r = recv(c.fd, scratch_.data(), want, 0);
    if (!took(c, r, now)) return;
    const auto n = static_cast<std::size_t>(r);
    budget -= n;
    // The announced length only caps the buffer: it grows with what came, doubling at most.
    const std::size_t need = c.payload.size() + n;
    if (need > c.payload.capacity()) {
      const std::size_t cap = std::min<std::size_t>(c.h.length, std::max(need, 2 * c.payload.capacity()));
      if (!make_room(c, cap - c.payload.capacity())) {
        drop(c);
        return;
      }
      const std::size_t before = c.payload.capacity();
      c.payload.reserve(cap);
      buffered_ += c.payload.capacity() - before;
    }
    c.payload.insert(c.payload.end(), scratch_.data(), scratch_.data() + n);
    if (c.payload.size() == c.h.length) hand_on(c);
  }
}

void Reader::hand_on(Conn& c) {
  if (ch_.waiting_count.load() >= kMaxWaiting) {
    drop(c);
    return;
  }
  const std::size_t bytes = c.payload.capacity();
  Message msg{c.fd, c.h.dw_data, std::move(c.payload)};
  buffered_ -= bytes;
  c.done = true;
  --reading_;
  try {
    std::lock_guard lock(ch_.m);
    ch_.waiting.push_back(std::move(msg));
    ch_.waiting_bytes += bytes;
    ++ch_.waiting_count;
  } catch (...) {
    close(msg.fd);
    return;
  }
  ch_.cv.notify_one();
}

void Reader::accept_some(Clock::time_point now) {
  const std::size_t bound = connection_bound();
  for (int i = 0; i < kAcceptBatch; ++i) {
    // At the bound a peer silent for a while makes way for the newcomer: a real sender writes
    // at once and is never it. Without one, the newcomers wait until one is.
    Conn* make_way = nullptr;
    if (reading_ + ch_.waiting_count.load() >= bound && !(make_way = idlest(nullptr, false, now - kSilentGrace))) {
      accept_after_ = now + kSilentGrace;
      return;
    }
    int fd = accept4(ch_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: what is left is the program's; try again in a while.
      // Closing a peer to take another would only keep the process at its limit.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) accept_after_ = now + kAcceptPause;
      return;
    }
    // Only our own user may hand us arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(fd);
      continue;
    }
    if (make_way) drop(*make_way);
    try {
      Conn c;
      c.fd = fd;
      c.deadline = now + kReadTimeout;
      c.last_byte = now;
      conns_.push_back(std::move(c));
    } catch (...) {
      close(fd);
      return;
    }
    ++reading_;
    // A sender writes its message as soon as it is connected: often it is here already.
    Conn& c = conns_.back();
    try {
      read(c, now);
    } catch (...) {
      if (!c.done) drop(c);
    }
  }
}

void Reader::run() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  for (;;) {
    auto now = Clock::now();
    // Deadlines come in the connections' order.
    while (!conns_.empty() && (conns_.front().done || conns_.front().deadline <= now)) {
      if (!conns_.front().done) drop(conns_.front());
      conns_.pop_front();
    }
    const bool accepting = now >= accept_after_;
    fds.clear();
    polled.clear();
    fds.push_back({ch_.wake[0], POLLIN, 0});
    fds.push_back({accepting ? ch_.fd : -1, POLLIN, 0});
    for (auto& c : conns_) {
      fds.push_back({c.fd, POLLIN, 0});
      polled.push_back(&c);
    }
    int timeout = conns_.empty() ? -1 : ms_until(conns_.front().deadline, now);
    if (!accepting) {
      const int pause = ms_until(accept_after_, now);
      timeout = timeout < 0 ? pause : std::min(timeout, pause);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (fds[0].revents) return;
    now = Clock::now();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      if (c.done || !fds[i + 2].revents) continue;
      try {
        read(c, now);
      } catch (...) {
        if (!c.done) drop(c);  // no memory for this one: its sender goes unanswered
      }
    }
    if (fds[1].revents) accept_some(now);
    conns_.remove_if([](const Conn& c) { return c.done; });
  }
}

void call_loop(Channel& ch) {
  std::unique_lock lock(ch.m);
  for (;;) {
    ch.cv.wait(lock, [&] { return ch.stopped || !ch.waiting.empty(); });
    if (ch.stopped) return;
    Message msg = std::move(ch.waiting.front());
    ch.waiting.pop_front();
    lock.unlock();
    try {
      if (auto d = decode_second_start(msg.dw_data, std::string_view(msg.payload.data(), msg.payload.size())))
        ch.handler(std::move(*d));
      char answer[8];
      put_le(answer, 1, 8);
      // Nothing else was ever written to this connection: the answer fits in its buffer.
      (void)send(msg.fd, answer, sizeof answer, MSG_NOSIGNAL);
    } catch (...) {
      // A broken message or a failing handler costs its own sender the answer, nothing more.
    }
    close(msg.fd);
    const std::size_t bytes = msg.payload.capacity();
    std::vector<char>().swap(msg.payload);
    lock.lock();
    ch.waiting_bytes -= bytes;
    --ch.waiting_count;
  }
}

}  // namespace

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::string& channel, Handler handler) {
  sockaddr_un addr;
  if (!fill_address(channel, addr)) return fail("socket path too long: " + channel);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(last_os_error());
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  unlink(channel.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    auto e = last_os_error();
    close(fd);
    return fail(e);
  }
  chmod(channel.c_str(), 0600);
  std::unique_ptr<InstanceServer> s(new InstanceServer(std::make_unique<Impl>()));
  Impl& impl = *s->impl_;
  impl.ch.fd = fd;
  impl.path = channel;
  impl.ch.handler = std::move(handler);
  if (pipe2(impl.ch.wake, O_CLOEXEC) != 0) return fail(last_os_error());
  try {
    impl.caller = std::thread([ch = &impl.ch] { call_loop(*ch); });
    impl.reader = std::thread([ch = &impl.ch] { Reader(*ch).run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the second-start listener: ") + e.what());
  }
  return s;
}

InstanceServer::~InstanceServer() {
  Impl& impl = *impl_;
  if (impl.ch.wake[1] >= 0) {
    char c = 0;
    (void)!write(impl.ch.wake[1], &c, 1);
  }
  // A connection still being read ends without calling the handler; one in it is waited for.
  if (impl.reader.joinable()) impl.reader.join();
  {
    std::lock_guard lock(impl.ch.m);
    impl.ch.stopped = true;
  }
  impl.ch.cv.notify_all();
  if (impl.caller.joinable()) impl.caller.join();
  for (auto& msg : impl.ch.waiting) close(msg.fd);
  if (impl.ch.fd >= 0) {
    close(impl.ch.fd);
    unlink(impl.path.c_str());
  }
  for (int f : impl.ch.wake)
    if (f >= 0) close(f);
}

}  // namespace tarvel::platform
