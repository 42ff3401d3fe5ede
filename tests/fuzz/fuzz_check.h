#pragma once
// A property that must hold for every input: a failure prints what broke and aborts, so
// libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ::fuzz::note(__VA_ARGS__);                                                         \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

inline void note() {}
template <class... T>
void note(const T&... parts) {
  std::string text;
  ((text += std::string_view(parts), text += " | "), ...);
  std::fprintf(stderr, "  %s\n", text.c_str());
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
