/*
 * Starts command tasks on the blocking pool and sends each kind of answer through the call's reply
 * channel. The coroutine handle is released from its CommandTask before submission, so the pool's
 * work item owns the frame, which frees itself at final suspend.
 */
#include "lib/commands/task.h"

namespace tarvel::commands {

// An exception escaping the task body rejects the call with a text that carries the task's id.
// When there is no reply channel, the exception is dropped.
void CommandTask::promise_type::unhandled_exception() {
  if (reply) reply->reject(support::task_failure_text(id, support::current_exception_message()));
}

void command_reply_async(platform::Call call, CommandTaskFn task, support::BlockingPool& pool) {
  // Calling task(call) runs only up to initial_suspend, so the body first runs on a pool thread
  // when resume is called.
  pool.submit(support::Work([h = task(std::move(call)).release()] { h.resume(); }));
}

void reply_json(const platform::Call& call, const json::Value& value) {
  if (call.reply) call.reply->resolve_json(json::to_compact(value));
}

void reply_null(const platform::Call& call) {
  if (call.reply) call.reply->resolve_json("null");
}

void reply_json_text(const platform::Call& call, std::string compact_json) {
  if (call.reply) call.reply->resolve_json(std::move(compact_json));
}

void reply_bytes(const platform::Call& call, std::string bytes) {
  if (call.reply) call.reply->resolve_bytes(std::move(bytes));
}

void reply_error(const platform::Call& call, std::string text) {
  if (call.reply) call.reply->reject(std::move(text));
}

}  // namespace tarvel::commands
