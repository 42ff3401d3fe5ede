/*
 * Starts a program with posix_spawn and never waits for it. The exact path is used, with no PATH
 * search. The child inherits the environment with spec.env's names replaced, starts with no
 * blocked signals and every handler at its default, and gets a session of its own when detached. A
 * blocking-pool task reaps it.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/runtime.h"

extern char** environ;

namespace tarvel::platform {

Result<void> spawn_process(const ProcessSpec& spec) {
  if (auto r = check_process_environment(spec.env); !r) return r;
  std::vector<std::string> argv_s;
  // argv[0] is the program path as given.
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Inherited environment with the added variables replacing same-named ones.
  std::map<std::string, std::string> added(spec.env.begin(), spec.env.end());
  std::vector<std::string> env_s;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // For example, an inherited LANG=C is left out when spec.env sets LANG, so only the new value
    // reaches the child. Entries without '=' are kept.
    if (eq != std::string::npos && added.count(entry.substr(0, eq))) continue;
    env_s.push_back(std::move(entry));
  }
  for (auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!spec.work_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.work_folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The parent's blocked signals and ignored handlers are never passed on.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  // argv and envp point into argv_s and env_s, which must live until this call returns.
  int rc = posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return fail(os_error_text(rc));
  // Never waited for by the caller; reaped so it leaves no zombie behind.
  support::blocking_pool().submit(support::Work([pid] {
    int status = 0;
    // Only an interrupted wait is retried; any other failure ends the task.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }));
  return ok();
}

}  // namespace tarvel::platform
