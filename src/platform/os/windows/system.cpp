// The Windows half of platform/system.h.
#include "platform/os/system.h"
#include "platform/os/exit_calls.h"

#include <windows.h>
#include <bcrypt.h>

#include "platform/os/windows/wide.h"

namespace tarvel::platform {

namespace {

// Fiber-local storage: its callback gets the value when the thread ends, whatever the C
// runtime's own thread-local storage has done by then.
void NTAPI fls_exit_callback(void* list) { run_exit_calls(list); }

DWORD exit_slot() {
  static const DWORD slot = FlsAlloc(fls_exit_callback);
  return slot;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  const DWORD slot = exit_slot();
  if (slot == FLS_OUT_OF_INDEXES) return;
  auto* c = new ExitCall{fn, arg, static_cast<ExitCall*>(FlsGetValue(slot))};
  FlsSetValue(slot, c);
}

HostSystem host_system() { return HostSystem::Windows; }

std::string program_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

bool process_is_running(std::uint64_t pid) {
  if (pid == 0 || pid > MAXDWORD) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

namespace {
struct ThreadJob {
  const char* name;
  const std::function<void()>* fn;
};

// Not in every SDK's headers (nor in older systems): looked up once.
void name_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) (void)set(GetCurrentThread(), win::to_wide(name).c_str());
}

DWORD WINAPI run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  name_thread(job->name);
  (*job->fn)();
  return 0;
}
}  // namespace

Result<void> run_on_new_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& fn) {
  ThreadJob job{name, &fn};
  // The size is the stack's reservation, as a POSIX thread's stack size is.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run_job, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return fail(last_os_error());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return ok();
}

bool system_random_bytes(void* buffer, std::size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ULONG chunk = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace tarvel::platform
