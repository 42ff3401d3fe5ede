// The POSIX half of platform/single_instance.h: the lock file and the Unix socket.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <vector>

#include "platform/file_lock.h"
#include "platform/folders.h"
#include "support/runtime.h"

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

Result<InstancePaths> instance_paths(std::string_view identifier) {
  auto dir = runtime_folder();
  if (!dir) return fail(dir.error());
  const std::string name(identifier);
  return InstancePaths{(*dir / (name + "-sim")).string(), (*dir / (name + "-sic")).string()};
}

bool send_to_running_instance(const std::string& socket_path, std::uint64_t dw_data, std::string_view payload,
                              const SendLimits& limits) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  if (payload.size() > SECOND_START_MAX_PAYLOAD) return false;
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

// What the connections' jobs share with the server; it outlives the server while one runs.
struct Handling {
  InstanceServer::Handler handler;
  std::mutex m;  // one handler call at a time; `stopped` is read and written under it
  bool stopped = false;
};

struct InstanceServer::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string path;
  std::shared_ptr<Handling> handling;
  std::thread thread;
  void serve();
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::string& socket_path, Handler handler) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return fail("socket path too long: " + socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  unlink(socket_path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    auto e = last_os_error();
    close(fd);
    return fail(e);
  }
  chmod(socket_path.c_str(), 0600);
  std::unique_ptr<InstanceServer> s(new InstanceServer(std::make_unique<Impl>()));
  Impl& impl = *s->impl_;
  impl.fd = fd;
  impl.path = socket_path;
  impl.handling = std::make_shared<Handling>();
  impl.handling->handler = std::move(handler);
  if (pipe2(impl.wake, O_CLOEXEC) != 0) return fail(last_os_error());
  impl.thread = std::thread([raw = &impl] { raw->serve(); });
  return s;
}

InstanceServer::~InstanceServer() {
  Impl& impl = *impl_;
  if (impl.wake[1] >= 0) {
    char c = 0;
    (void)!write(impl.wake[1], &c, 1);
  }
  if (impl.thread.joinable()) impl.thread.join();
  if (impl.fd >= 0) {
    close(impl.fd);
    unlink(impl.path.c_str());
  }
  for (int f : impl.wake)
    if (f >= 0) close(f);
  // A connection still being read ends without calling the handler; one in it is waited for.
  std::lock_guard lock(impl.handling->m);
  impl.handling->stopped = true;
}

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);

// One connection, on a thread of the blocking pool; closes c. Nothing here reaches the server.
void serve_connection(int c, const std::shared_ptr<Handling>& handling) {
  try {
    const auto deadline = Clock::now() + kReadTimeout;
    char header[MESSAGE_HEAD_SIZE];
    if (!read_all(c, header, sizeof header, deadline)) return;
    // An announced length over the limit is refused before anything is allocated for it.
    auto head = decode_message_head(std::string_view(header, sizeof header));
    if (!head) return;
    std::string payload(head->length, '\0');
    if (!read_all(c, payload.data(), payload.size(), deadline)) return;
    {
      std::lock_guard lock(handling->m);
      if (handling->stopped) return;
      if (auto m = decode_second_start(head->dw_data, payload)) handling->handler(std::move(*m));
    }
    char answer[8];
    put_le(answer, 1, 8);
    (void)write_all(c, answer, sizeof answer, Clock::now() + kReadTimeout);
  } catch (...) {
    // A broken message or a failing handler costs its own sender the answer, nothing more.
  }
}

}  // namespace

void InstanceServer::Impl::serve() {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    // Only our own user may hand us arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      close(c);
      continue;
    }
    try {
      support::blocking_pool().submit(support::Work([c, h = handling] {
        serve_connection(c, h);
        close(c);
      }));
    } catch (...) {
      close(c);  // no memory for the job: this sender goes unanswered
    }
  }
}

}  // namespace tarvel::platform
