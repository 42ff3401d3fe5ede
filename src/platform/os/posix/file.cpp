/*
 * Implements File on POSIX over a raw file descriptor: each opener passes its flags through
 * open_fd, which adds O_CLOEXEC and turns a failure into the system's error text. The descriptor
 * -1 marks a closed or moved-from File; the destructor, move assignment and close test it before
 * closing, and moves leave -1 behind, so one descriptor is closed by one File. Reads and writes
 * retry when a signal interrupts them.
 */
#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvel::platform {
namespace {

Result<int> open_fd(const std::filesystem::path& path, int flags, unsigned permissions = 0) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec; the permissions count only
  // with O_CREAT and are reduced by the umask.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return fail(last_os_error());
  return fd;
}

FileTime to_time(const struct timespec& ts) {
  using namespace std::chrono;
  // Seconds and nanoseconds are summed, then converted to the clock's duration: 5 s and 250000000
  // ns give 5.25 s past the epoch.
  return FileTime(duration_cast<FileTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the other's is taken; the self-assignment check keeps a
    // File from closing its own descriptor.
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<File> File::open_read(const std::filesystem::path& path, OpenRead how) {
  // O_NONBLOCK lets the open of a named pipe with no writer return at once instead of waiting.
  auto fd = open_fd(path, O_RDONLY | (how == OpenRead::NeverWait ? O_NONBLOCK : 0));
  if (!fd) return fail(fd.error());
  return File(*fd);
}

Result<File> File::create(const std::filesystem::path& path, unsigned permissions) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, permissions);
  if (!fd) return fail(fd.error());
  return File(*fd);
}

Result<File> File::create_new(const std::filesystem::path& path, unsigned permissions) {
  // O_EXCL fails when anything holds the name, and O_NOFOLLOW refuses a symbolic link there
  // instead of creating through it.
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, permissions);
  if (!fd) return fail(fd.error());
  return File(*fd);
}

Result<File> File::open_or_create(const std::filesystem::path& path, unsigned permissions) {
  auto fd = open_fd(path, O_RDWR | O_CREAT, permissions);
  if (!fd) return fail(fd.error());
  return File(*fd);
}

bool File::is_open() const { return handle_ >= 0; }

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return fail(last_os_error());
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
              : S_ISDIR(st.st_mode) ? FileKind::Folder
              : S_ISLNK(st.st_mode) ? FileKind::Link
                                    : FileKind::Other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = to_time(st.st_mtim);
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

Result<std::size_t> File::read_some(void* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(handle_, buffer, n);
    // Zero means the end of the file; a short positive count is returned as it is, and callers
    // loop for more.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // write may take only part of the bytes; the rest goes out on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> File::sync() {
  if (::fsync(handle_) != 0) return fail(last_os_error());
  return ok();
}

void File::mark_used() {
  // Only the last-write time moves.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(handle_, times);
}

Result<void> File::close() {
  if (handle_ < 0) return ok();
  // The handle is cleared before the close, so even a failed close leaves the File closed and the
  // destructor never closes it again.
  const int fd = std::exchange(handle_, -1);
  if (::close(fd) != 0) return fail(last_os_error());
  return ok();
}

}  // namespace tarvel::platform
