/*
 * Keeps the command table under a mutex and builds the real one on first use or after a nullptr
 * reset; callers' shared pointers keep a replaced table alive.
 */
#include "lib/commands/bodies.h"

#include <mutex>

namespace tarvel::commands {

namespace {

std::mutex g_bodies_mutex;
std::shared_ptr<const CommandBodies> g_bodies;

}  // namespace

std::shared_ptr<const CommandBodies> command_bodies() {
  std::lock_guard lk(g_bodies_mutex);
  if (!g_bodies) g_bodies = real_command_bodies();
  return g_bodies;
}

void set_command_bodies(std::shared_ptr<const CommandBodies> bodies) {
  std::lock_guard lk(g_bodies_mutex);
  g_bodies = std::move(bodies);
}

}  // namespace tarvel::commands
