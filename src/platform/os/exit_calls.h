#pragma once
// The list behind platform::at_thread_exit, shared by the OS halves: each half keeps a
// thread's list in storage of its own that hands it back when the thread ends.
namespace tarvel::platform {

struct ExitCall {
  void (*fn)(void*);
  void* arg;
  ExitCall* next;
};

// Runs and frees a thread's list, the call added last first.
inline void run_exit_calls(void* list) {
  for (auto* c = static_cast<ExitCall*>(list); c;) {
    ExitCall* next = c->next;
    c->fn(c->arg);
    delete c;
    c = next;
  }
}

}  // namespace tarvel::platform
