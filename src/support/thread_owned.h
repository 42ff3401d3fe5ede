#pragma once
// One object of T per thread, made on first use and deleted when the thread ends, through the
// OS layer's thread-exit call rather than a thread_local object's destructor: where
// thread-local storage is emulated (mingw-w64) such a destructor may run after the storage is
// freed. Once deleted, a thread gets no new one.
#include "platform/os/system.h"

namespace tarvel::support {

template <class T>
class ThreadOwned {
 public:
  // This thread's object, made on first use; nullptr once the thread is ending.
  static T* get() {
    if (T* t = held) return t;
    if (gone) return nullptr;
    T* t = new T();
    held = t;
    platform::at_thread_exit(end, t);
    return t;
  }
  // This thread's object if it has one, without making it.
  static T* peek() { return held; }

 private:
  static void end(void* p) {
    // Gone first: whatever the object frees as it goes finds no object of this thread.
    held = nullptr;
    gone = true;
    delete static_cast<T*>(p);
  }
  static inline thread_local T* held = nullptr;
  static inline thread_local bool gone = false;
};

}  // namespace tarvel::support
