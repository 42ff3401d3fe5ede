#include "cache/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvel::files {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Runs fn(begin, end) over [0, n) in contiguous slices; big folders are listed and pruned
// faster when the per-file system calls run side by side.
template <class Fn>
void in_slices(std::size_t n, std::size_t min_parallel, Fn fn) {
  const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  if (n < min_parallel || threads < 2) {
    fn(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> pool;
  const std::size_t step = (n + threads - 1) / threads;
  std::size_t begin = step;
  for (; begin < n; begin += step) {
    try {
      pool.emplace_back([=] { fn(begin, std::min(n, begin + step)); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest runs here
    }
  }
  fn(0, std::min(n, step));
  if (begin < n) fn(begin, n);
  for (auto& t : pool) t.join();
}

FileTime to_time(const struct timespec& ts) {
  using namespace std::chrono;
  return FileTime(duration_cast<FileTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

Result<void> append_file(const std::string& path, std::string& out, bool mark_used) {
  // Non-blocking, so that a named pipe in the file's place cannot hold the caller.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return fail(last_os_error());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  // Cache files are replaced by renames, never changed in place: the size read here is the
  // whole file, and no further read is needed to find its end.
  const std::size_t start = out.size();
  const std::size_t want = static_cast<std::size_t>(st.st_size);
  out.resize(start + want);
  std::size_t have = 0;
  while (have < want) {
    ssize_t n = ::read(f.fd, out.data() + start + have, want - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out.resize(start);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(start + have);
  if (mark_used) {
    // Only the last-write time moves; a failure leaves the read standing.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(f.fd, times);
  }
  return ok();
}

Result<std::string> read_file(const std::string& path) {
  // Meta files are small: one read into a stack buffer usually holds the whole file, which
  // saves the size query and the zero-filled buffer on the path of every get.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return fail(last_os_error());
  char buf[8192];
  ssize_t n;
  do n = ::read(f.fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) return fail(last_os_error());
  std::string out(buf, static_cast<std::size_t>(n));
  if (static_cast<std::size_t>(n) < sizeof buf) return out;  // a short read of a file is its end
  for (;;) {
    n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> write_file(const std::string& path, std::string_view bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) return fail(last_os_error());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(last_os_error());
  return ok();
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  return ok();
}

Result<void> create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return ok();
}

Result<void> remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool set_modified(const std::string& path, FileTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool list_folder(const std::string& path, const std::function<void(Entry&&)>& each) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  const int dfd = ::dirfd(dir);
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(dir)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (de->d_type == DT_DIR || de->d_type == DT_LNK) continue;
    names.emplace_back(name);
  }
  // Size and time from the folder itself: no file is opened.
  struct Slot {
    bool ok = false;
    std::uint64_t size = 0;
    struct timespec mtime {};
  };
  std::vector<Slot> slots(names.size());
  in_slices(names.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st;
      if (::fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
      slots[i] = Slot{true, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
    }
  });
  ::closedir(dir);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (slots[i].ok) each(Entry{std::move(names[i]), slots[i].size, to_time(slots[i].mtime)});
  return true;
}

std::vector<bool> remove_files(const std::vector<std::string>& paths) {
  std::vector<char> done(paths.size(), 0);
  in_slices(paths.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) done[i] = ::unlink(paths[i].c_str()) == 0;
  });
  return std::vector<bool>(done.begin(), done.end());
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace tarvel::files
