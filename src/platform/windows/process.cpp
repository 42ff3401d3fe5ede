// The Windows half of platform/process.h: CreateProcessW with a wide command line and
// environment. The child is never waited for, so both handles are closed at once. A child
// that is not detached inherits the program's standard streams, and no other handle.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <vector>

#include "platform/os/windows/wide.h"
#include "platform/windows/command_line.h"

namespace tarvel::platform {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

namespace {


std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// The inherited environment with the added variables replacing same-named ones (names are
// not case-sensitive on Windows), sorted as the system expects, as one double-NUL block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // upper-cased name, "name=value"
  for (const auto& [k, v] : added) {
    const std::wstring name = win::to_wide(k);
    const std::wstring key = upper(name);
    vars.erase(std::remove_if(vars.begin(), vars.end(), [&](const auto& e) { return e.first == key; }), vars.end());
    vars.emplace_back(key, name + L"=" + win::to_wide(v));
  }
  const std::size_t first_added = vars.size();
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // Skip the first character: "=C:=C:\..." entries begin with "=".
      const std::size_t eq = entry.find(L'=', 1);
      const std::wstring key = upper(entry.substr(0, eq));
      const bool replaced = std::any_of(vars.begin(), vars.begin() + static_cast<std::ptrdiff_t>(first_added),
                                        [&](const auto& a) { return a.first == key; });
      if (!replaced) vars.emplace_back(key, std::wstring(entry));
    }
    FreeEnvironmentStringsW(env);
  }
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::wstring block;
  for (const auto& v : vars) {
    block += v.second;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A bare name ("cmd") is taken from the system folder when it is there, so that a program of
// that name in the current folder (searched before the system folder) is never the one started.
std::wstring application_name(const std::wstring& program) {
  if (std::filesystem::path(program).is_absolute()) return program;
  if (program.empty() || program.find_first_of(L"\\/:") != std::wstring::npos) return {};
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::filesystem::path candidate = std::filesystem::path(std::wstring(sys, n)) / program;
  if (!candidate.has_extension()) candidate += L".exe";
  const DWORD attrs = GetFileAttributesW(candidate.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return candidate.native();
}

// The program's standard streams as a child inherits them: made inheritable and listed alone,
// so no other inheritable handle of the program (a pipe, a socket) reaches the child.
class InheritedStreams {
 public:
  InheritedStreams() {
    HANDLE* slots[3] = {&in_, &out_, &err_};
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      HANDLE h = GetStdHandle(ids[i]);
      if (!h || h == INVALID_HANDLE_VALUE) continue;
      const bool listed = std::find(handles_.begin(), handles_.end(), h) != handles_.end();
      if (!listed && !SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) continue;
      *slots[i] = h;
      if (!listed) handles_.push_back(h);
    }
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      handles_.clear();  // no list, no inheritance
  }
  ~InheritedStreams() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritedStreams(const InheritedStreams&) = delete;
  InheritedStreams& operator=(const InheritedStreams&) = delete;

  bool any() const { return !handles_.empty(); }
  // Fills the start-up record; the creation flags gain EXTENDED_STARTUPINFO_PRESENT.
  void apply(STARTUPINFOEXW& si, DWORD& flags) const {
    if (!any()) return;
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_;
    si.StartupInfo.hStdOutput = out_;
    si.StartupInfo.hStdError = err_;
    si.lpAttributeList = list_;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

 private:
  HANDLE in_ = nullptr, out_ = nullptr, err_ = nullptr;
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<void> spawn_process(const ProcessSpec& spec) {
  if (auto r = check_process_environment(spec.env); !r) return r;
  const std::wstring program = win::to_wide(spec.program);
  std::wstring line;
  if (!spec.windows_command_line.empty()) {
    // Handed over as it stands: cmd reads its quotes by rules of its own.
    line = win::to_wide(spec.windows_command_line);
  } else {
    append_quoted(line, program);
    for (const auto& a : spec.args) {
      line += L' ';
      append_quoted(line, win::to_wide(a));
    }
  }
  std::wstring env = environment_block(spec.env);
  const std::wstring folder = win::to_wide(spec.work_folder);
  // Else the system's own search of the command line's first word.
  const std::wstring app = application_name(program);
  const wchar_t* app_name = app.empty() ? nullptr : app.c_str();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (spec.detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::optional<InheritedStreams> streams;
  if (!spec.detached) {
    streams.emplace();
    streams->apply(si, flags);
  }
  const BOOL inherit = streams && streams->any() ? TRUE : FALSE;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(app_name, line.data(), nullptr, nullptr, inherit, flags, env.data(),
                                folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  // A job that forbids breaking away refuses the flag; the child then stays in the job.
  if (!started && spec.detached && GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = CreateProcessW(app_name, line.data(), nullptr, nullptr, inherit, flags, env.data(),
                             folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  }
  if (!started) return fail(last_os_error());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ok();
}

}  // namespace tarvel::platform
