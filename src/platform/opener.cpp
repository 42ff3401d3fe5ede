/*
 * Keeps one process-wide opener behind a mutex; opening copies it out under the lock, then calls
 * it unlocked, doing nothing when none is set.
 */
#include "platform/opener.h"

#include <mutex>

namespace tarvel::platform {
namespace {
std::mutex g_mutex;
Opener g_opener;
}  // namespace

void set_opener(Opener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

void open_in_default_handler(const std::string& url) {
  Opener o;
  {
    std::lock_guard lock(g_mutex);
    o = g_opener;
  }
  // The call runs outside the lock, so an opener that itself calls set_opener cannot deadlock.
  if (o) o(url);
}

}  // namespace tarvel::platform
