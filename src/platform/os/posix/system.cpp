/*
 * Process-level services on POSIX: thread-exit calls chained under one pthread key, a liveness
 * test by signal 0, a named thread of chosen stack size that the caller waits for, and random
 * bytes from getrandom.
 */
#include "platform/os/system.h"
#include "platform/os/exit_calls.h"

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tarvel::platform {

namespace {

pthread_key_t exit_key() {
  // Made once, on first use, by thread-safe static initialisation; run_exit_calls becomes the
  // key's destructor and runs with each ending thread's non-null value.
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, run_exit_calls);
    return k;
  }();
  return key;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  const pthread_key_t key = exit_key();
  // The new call points at the one already stored for this thread, so the calls chain from the
  // newest.
  auto* c = new ExitCall{fn, arg, static_cast<ExitCall*>(pthread_getspecific(key))};
  pthread_setspecific(key, c);
}

HostSystem host_system() { return HostSystem::Posix; }

std::string program_file_name(std::string_view stem) { return std::string(stem); }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_is_running(std::uint64_t pid) {
  // Zero would address the caller's process group in kill, and an id beyond pid_t's range cannot
  // exist.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 checks without sending: EPERM still means the process is there.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

namespace {
struct ThreadJob {
  const char* name;
  const std::function<void()>* fn;
};

void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  (*job->fn)();
  return nullptr;
}
}  // namespace

Result<void> run_on_new_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& fn) {
  // job points into this frame; the join below keeps it alive while run_job reads it.
  ThreadJob job{name, &fn};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(os_error_text(err));
  pthread_join(thread, nullptr);
  return ok();
}

bool system_random_bytes(void* buffer, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < n) {
    // A short read continues from got; any error returns false.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace tarvel::platform
