#pragma once
// A command task: a coroutine that owns one call, runs on the blocking pool, and answers
// the call once. Its blocking jobs, started there, run at once on the same thread, so a call
// crosses threads once on its way in and once on its way out (the answer to the main thread).
#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>

#include "support/runtime.h"
#include "platform/invoke.h"
#include "support/json.h"

namespace tarvel::commands {

class CommandTask {
 public:
  struct promise_type {
    promise_type() = default;
    // The coroutine's own copy of the call; its reply channel answers a fault of the task.
    template <class... Rest>
    explicit promise_type(platform::Call& call, Rest&...) : reply(call.reply) {}

    CommandTask get_return_object() {
      return CommandTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception();

    std::shared_ptr<platform::ReplyChannel> reply;
    std::uint64_t id = support::next_task_id();
  };

  CommandTask(CommandTask&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  CommandTask& operator=(CommandTask&&) = delete;
  // A task never started is dropped with its call unanswered.
  ~CommandTask() {
    if (h_) h_.destroy();
  }
  std::coroutine_handle<> release() { return std::exchange(h_, nullptr); }

 private:
  explicit CommandTask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

using CommandTaskFn = CommandTask (*)(platform::Call);

// Makes the task for the call here and starts it on the pool; returns at once.
void command_reply_async(platform::Call call, CommandTaskFn task, support::BlockingPool& pool = support::blocking_pool());

// The answers of a call; each does nothing when the call has no reply channel.
void reply_json(const platform::Call& call, const json::Value& value);
void reply_null(const platform::Call& call);
// JSON text that is already compact.
void reply_json_text(const platform::Call& call, std::string compact_json);
void reply_bytes(const platform::Call& call, std::string bytes);
void reply_error(const platform::Call& call, std::string text);

}  // namespace tarvel::commands
