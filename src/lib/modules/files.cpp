/*
 * Whole-file reads and writes over POSIX descriptors, with each failure returned as the system's
 * error text; replace_file writes a temporary sibling and renames it over the target.
 */
#include "lib/modules/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace tarvel::modules_files {
namespace {
// Loops because write may take fewer bytes than asked, and retries a call cut short by a signal.
Result<void> write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}
}  // namespace

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first, because close may overwrite it.
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  auto r = write_fd(fd, bytes);
  // A close failure is reported only when the writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && r) return fail(last_os_error());
  return r;
}

Result<void> replace_file(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  // The process id plus a per-process counter gives each replacement its own temporary name, e.g.
  // "a.json.412-0.tmp".
  std::string tmp = path + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  auto r = write_fd(fd, bytes);
  // Each step runs only if the ones before it succeeded; on any failure the temporary file is
  // removed and the target is left untouched.
  if (r && ::fsync(fd) != 0) r = fail(last_os_error());
  if (::close(fd) != 0 && r) r = fail(last_os_error());
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = fail(last_os_error());
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<void> create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarvel::modules_files
