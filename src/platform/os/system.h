#pragma once
// The running process: its id, a thread of a chosen stack size, the system's random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <functional>

#include "support/result.h"

namespace tarvel::platform {

// The system this build is for, where a rule differs by system (file names, shortcuts) but
// both forms are plain code, built and tested everywhere.
enum class HostSystem { Posix, Windows };
HostSystem host_system();

// A program's file name on this system: `stem`, with ".exe" on Windows.
std::string program_file_name(std::string_view stem);

std::uint64_t current_process_id();
// Whether a process with this id exists now (one of another user's counts). An id the system
// has given to a new process since reads as running: callers must only ever err on keeping.
bool process_is_running(std::uint64_t pid);

// Runs fn on a new thread with that stack size and name (up to 15 bytes shown), and waits
// for it. Fails with the system's text when no such thread can be made.
// Calls fn(arg) once the calling thread ends, before its stack goes; fn reaches what it frees
// through arg alone. (With emulated thread-local storage, as mingw-w64's, a thread's
// thread_local objects may be freed before their own destructors run.)
void at_thread_exit(void (*fn)(void*), void* arg);

Result<void> run_on_new_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& fn);

// Fills the buffer from the system's random source; false when it cannot.
bool system_random_bytes(void* buffer, std::size_t n);

}  // namespace tarvel::platform
