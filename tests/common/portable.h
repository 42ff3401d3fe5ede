#pragma once
// What tests need from the system, in one form for POSIX and one for Windows:
//
//   TempFolder tmp("tarvel-cache");      // a fresh folder, removed with its contents at the end
//   set_env("APPDATA", tmp.text());       // UTF-8 names and values; seen by getenv and the OS
//   unset_env("HOME");
//   set_data_home(tmp.path());            // the data folder's fall-back: APPDATA or XDG_DATA_HOME
//   ChildRun r = run_child(self_program(), {"--gtest_filter=X.Y"}, {{"ROLE", "child"}});
//   r.exit_code, r.output                 // the child's exit code and standard output
//   os_text(OsCode::no_file)               // the system's text for a common failure
//
// Paths go to and from text as UTF-8 (platform/utf8_path.h): a narrow path on Windows would
// pass through the ANSI code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/utf8_path.h"
#include "support/result.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;
#endif

namespace tarvel::testing {

// A new folder "<prefix>-<random>" under the system's temporary folder; the caller removes it.
inline std::filesystem::path make_temp_folder(std::string_view prefix) {
  std::random_device rd;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    name += '-';
    for (int i = 0; i < 10; ++i) name += "0123456789abcdefghijklmnopqrstuvwxyz"[rd() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
  }
  ADD_FAILURE() << "no temporary folder under " << platform::path_utf8(base);
  return {};
}

// make_temp_folder, removed with its contents at the end.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "tarvel-test") : path_(make_temp_folder(prefix)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text, with the system's separators.
  std::string text() const { return platform::path_utf8(path_); }

 private:
  std::filesystem::path path_;
};

#ifdef _WIN32
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
#endif

// Both the C runtime's copy (getenv, libcurl) and the system's (GetEnvironmentVariable) change.
// On Windows the runtime cannot hold an empty value: only the system's copy keeps it.
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  const std::wstring n = widen(name), v = widen(value);
  if (!v.empty()) _wputenv_s(n.c_str(), v.c_str());
  SetEnvironmentVariableW(n.c_str(), v.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  const std::wstring n = widen(name);
  _wputenv_s(n.c_str(), L"");
  SetEnvironmentVariableW(n.c_str(), nullptr);
#else
  ::unsetenv(name);
#endif
}

// The variable the data folder falls back on (platform::data_folder).
#ifdef _WIN32
inline constexpr const char* kDataHomeVariable = "APPDATA";
#else
inline constexpr const char* kDataHomeVariable = "XDG_DATA_HOME";
#endif

// Points the data folder's fall-back at `folder`: its data folder is then folder/app.tarvel.
inline void set_data_home(const std::filesystem::path& folder) { set_env(kDataHomeVariable, platform::path_utf8(folder)); }

// No data folder at all: neither the fall-back nor HOME behind it.
inline void unset_data_home() {
  unset_env(kDataHomeVariable);
  unset_env("XDG_DATA_HOME");
  unset_env("HOME");
}

// Whether this Windows program runs under Wine, whose system differs in a few known ways.
inline bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The running test program.
inline std::string self_program() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return narrow(buf);
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

struct ChildRun {
  bool started = false;
  int exit_code = -1;  // a POSIX child ended by a signal: 128 + the signal
  std::string output;  // standard output; standard error stays the test's
};

#ifdef _WIN32
// One argument as the C runtime's command-line parser reads it back.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}
#endif

// Runs the program (a bare name is looked up in PATH on POSIX) with the arguments and, besides
// this process's environment, `env`; waits for it and reads its standard output.
// With merge_errors its standard error goes into the output too.
inline ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {},
                          bool merge_errors = false) {
  ChildRun run;
#ifdef _WIN32
  // The child inherits this process's environment block: the extra variables are set around
  // the start.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const auto& [k, v] : env) {
    const std::wstring name = widen(k);
    std::wstring old(32768, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), old.data(), static_cast<DWORD>(old.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      saved.emplace_back(name, std::nullopt);
    } else {
      old.resize(n);
      saved.emplace_back(name, old);
    }
    SetEnvironmentVariableW(name.c_str(), widen(v).c_str());
  }
  std::wstring line = quote_argument(widen(program));
  for (const auto& a : args) line += L" " + quote_argument(widen(a));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &sa, 0)) {
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = merge_errors ? write_end : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const std::wstring wide_program = widen(program);
    if (CreateProcessW(wide_program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      run.started = true;
      CloseHandle(write_end);
      write_end = nullptr;
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) run.output.append(buf, got);
      WaitForSingleObject(pi.hProcess, INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      run.exit_code = static_cast<int>(code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    if (write_end) CloseHandle(write_end);
    CloseHandle(read_end);
  }
  for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
#else
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || (entry.size() > k.size() && entry.starts_with(k) && entry[k.size()] == '=');
    if (!replaced) env_text.emplace_back(entry);
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (merge_errors) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc == 0) {
    run.started = true;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }
  ::close(out[0]);
#endif
  return run;
}

// Failures whose system text a test compares: each system's own code for them.
enum class OsCode { no_file, no_folder, is_folder, not_folder, denied };

inline int os_code(OsCode what) {
#ifdef _WIN32
  switch (what) {
    case OsCode::no_file: return ERROR_FILE_NOT_FOUND;
    case OsCode::no_folder: return ERROR_PATH_NOT_FOUND;
    case OsCode::is_folder: return ERROR_ACCESS_DENIED;  // opening a folder as a file
    case OsCode::not_folder: return ERROR_PATH_NOT_FOUND;  // a file on the way to a path
    case OsCode::denied: return ERROR_ACCESS_DENIED;
  }
#else
  switch (what) {
    case OsCode::no_file: return ENOENT;
    case OsCode::no_folder: return ENOENT;
    case OsCode::is_folder: return EISDIR;
    case OsCode::not_folder: return ENOTDIR;
    case OsCode::denied: return EACCES;
  }
#endif
  return 0;
}

inline std::string os_text(OsCode what) { return os_error_text(os_code(what)); }

}  // namespace tarvel::testing
