/*
 * Carries out the shared start-up of a desktop backend in order: plugin setup, the single-instance
 * check, the backend's start, the opener hook, the setup hook and the event loop. A later start is
 * handed to the first instance over a channel, whose handler runs the second-start callback on the
 * main thread. The opener and the channel server are torn down after the loop returns.
 */
#include "platform/desktop.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/opener.h"
#include "platform/single_instance.h"

namespace tarvel::platform {

std::vector<std::string> plugin_page_scripts(const AppBuilder& builder) {
  std::vector<std::string> scripts;
  for (const auto& p : builder.plugins)
    if (!p.page_script.empty()) scripts.push_back(p.page_script);
  return scripts;
}

Result<void> set_up_plugins(const AppBuilder& builder, const AppHandle& app) {
  for (const auto& p : builder.plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(app); !r) return fail("plugin " + p.name + " failed to set up: " + r.error());
  }
  return ok();
}

void run_setup_hook(const SetupStep& hook, const AppHandle& app) {
  if (!hook) return;
  if (auto r = hook(app); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::fflush(stderr);
    app->exit(101);
  }
}

namespace {

// The channel's handler: the callback on the main thread. Where the channel calls from
// another thread, its sender waits for the answer until the callback has run.
InstanceServer::Handler second_start_handler(SecondInstanceCallback cb, std::weak_ptr<Backend> weak) {
  // The backend is held weakly, so the channel's handler neither keeps it alive nor runs once it
  // is gone.
  return [cb = std::move(cb), weak](SecondStart m) {
    auto app = weak.lock();
    if (!app) return;
    // On the main thread the callback runs at once, because queueing it and waiting would block
    // the very thread that must run it.
    if (app->on_main_thread()) {
      cb(app, std::move(m.args), std::move(m.cwd));
      return;
    }
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    // This state is shared with the queued task, so it outlives the wait if the ten-second wait
    // times out and the task runs later.
    auto state = std::make_shared<Done>();
    app->run_on_main([app, cb, m = std::move(m), state]() mutable {
      cb(app, std::move(m.args), std::move(m.cwd));
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->done; });
  };
}

}  // namespace

Result<int> run_desktop(AppBuilder builder, const AppConfig& config, const std::shared_ptr<Backend>& backend,
                        const std::string& cwd) {
  if (auto r = set_up_plugins(builder, backend); !r) return fail(r.error());

  std::unique_ptr<InstanceServer> server;
  const Backend::TestSecondStart test_start = backend->test_second_start();
  if (builder.second_instance) {
    auto names = instance_names(config.identifier);
    // When no names can be derived, no check is made and this process goes on as the first
    // instance. If another process holds the lock, the arguments are sent, the send's result is
    // ignored, and this start gives 0.
    if (names && !take_instance_lock(names->lock)) {
      (void)send_to_running_instance(names->channel, kSecondStartData, encode_second_start(cwd, builder.args));
      return 0;
    }
    if (names) {
      InstanceServer::Handler handler = second_start_handler(*builder.second_instance, backend);
      if (test_start) handler = [test_start](SecondStart m) { test_start(std::move(m.args), std::move(m.cwd)); };
      // If the channel cannot listen, server stays empty and start-up goes on without taking later
      // starts.
      if (auto s = InstanceServer::listen(names->channel, std::move(handler))) server = std::move(*s);
    }
  }

  if (auto r = backend->start(plugin_page_scripts(builder)); !r) return fail(r.error());
  // The navigation rule calls the opener from inside the webview's navigation events: the
  // address is opened later, from the main thread's queue.
  std::weak_ptr<Backend> weak = backend;
  set_opener([weak](const std::string& url) {
    if (auto app = weak.lock())
      app->run_on_main([weak, url] {
        if (auto a = weak.lock()) a->open_url(url);
      });
  });
  // The hook is queued so it runs only once the loop is running; a test handler skips it.
  if (!test_start) backend->run_on_main([backend, hook = builder.setup_hook] { run_setup_hook(hook, backend); });
  const int code = backend->run_loop();
  set_opener({});
  server.reset();
  return code;
}

}  // namespace tarvel::platform
