/*
 * Routes a page's call by its command name through a fixed table. Three commands run inline on the
 * calling thread; the rest run as coroutine tasks that decode their arguments, hand the work to a
 * blocking job and reply when it ends. Every path first makes sure JSON text arguments parse, then
 * decodes named arguments with command_argument. Bodies are read through command_bodies, so each
 * job uses the table taken when it started. Each path of a matched command ends in one reply:
 * null, JSON, JSON text, bytes or an error text.
 */
#include "lib/commands/dispatch.h"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

#include "lib/commands/arguments.h"
#include "lib/commands/bodies.h"
#include "lib/commands/task.h"
#include "support/json_args.h"

namespace tarvel::commands {

namespace {

// Adapters that give command_argument a json::Value -> Result<T> reader for each argument shape;
// their failure texts become the reason in the argument message.
Result<std::string> read_text(const json::Value& v) { return json::string_from_value(v); }
Result<std::vector<std::string>> read_texts(const json::Value& v) { return json::strings_from_value(v); }
Result<std::vector<cache::Note>> read_notes(const json::Value& v) { return cache::notes_from_value(v); }
Result<modules::InstallRequest> read_install_request(const json::Value& v) { return modules::install_request_from_value(v); }

// A fault in an inline body fails that call only, as it would in a task.
template <class F>
void run_inline(const platform::Call& call, F body) {
  try {
    // A body that throws still gets its call answered, with a fault text built as a task's is,
    // taking the next task number.
    body();
  } catch (...) {
    reply_error(call, support::task_failure_text(support::next_task_id(), support::current_exception_message()));
  }
}

// The JSON text is parsed here, on the thread that runs the command: a task's on the pool,
// an inline command's on the main thread. A text that does not parse answers the call with
// its error before anything else is looked at; a command that reads no arguments lets them
// go once they are known to parse.
bool arguments_ready(platform::Call& call, bool reads_arguments) {
  if (auto parsed = parse_arguments(call); !parsed) {
    reply_error(call, std::move(parsed.error()));
    return false;
  }
  // Replacing the payload with an empty value frees the parsed arguments before the body runs.
  if (!reads_arguments) call.payload = json::Value();
  return true;
}

void inline_open_module(platform::Call& call) {
  if (!arguments_ready(call, true)) return;
  auto app = command_caller_app(call);
  // An id that is missing or not a string is answered here, before any body runs.
  auto id = command_argument(call, "id", read_text);
  if (!id) return reply_error(call, std::move(id.error()));
  run_inline(call, [&] {
    // command_bodies() is read when the body runs, so a table replaced by a test takes effect on
    // the next call.
    auto r = command_bodies()->open_module(app, *id);
    if (!r) return reply_error(call, std::move(r.error()));
    reply_null(call);
  });
}

void inline_uninstall_module(platform::Call& call) {
  if (!arguments_ready(call, true)) return;
  auto id = command_argument(call, "id", read_text);
  if (!id) return reply_error(call, std::move(id.error()));
  run_inline(call, [&] {
    auto r = command_bodies()->uninstall_module(*id);
    if (!r) return reply_error(call, std::move(r.error()));
    reply_json(call, *r);
  });
}

void inline_installed_modules(platform::Call& call) {
  if (!arguments_ready(call, false)) return;
  run_inline(call, [&] {
    auto r = command_bodies()->installed_modules();
    if (!r) return reply_error(call, std::move(r.error()));
    reply_json(call, *r);
  });
}

// Answers with a job's value (Result<void> as null), its error text, or its fault.
void answer(const platform::Call& call, support::JobOutcome<Result<json::Value>> out) {
  // There are two levels of failure: either the job itself faulted (its outcome holds a text), or
  // it ran and returned an error; only a success reaches the reply.
  if (!out) return reply_error(call, std::move(out.error().text));
  if (!*out) return reply_error(call, std::move(out->error()));
  reply_json(call, **out);
}

void answer(const platform::Call& call, support::JobOutcome<Result<std::string>> out) {
  if (!out) return reply_error(call, std::move(out.error().text));
  if (!*out) return reply_error(call, std::move(out->error()));
  reply_json_text(call, std::move(**out));
}

void answer(const platform::Call& call, support::JobOutcome<Result<void>> out) {
  if (!out) return reply_error(call, std::move(out.error().text));
  if (!*out) return reply_error(call, std::move(out->error()));
  reply_null(call);
}

// Each job is made in a statement of its own before the await: g++ 12 can destroy a
// temporary that lives across a co_await twice.
CommandTask task_install_module(platform::Call call) {
  if (!arguments_ready(call, true)) co_return;
  auto request = command_argument(call, "module", read_install_request);
  if (!request) {
    reply_error(call, std::move(request.error()));
    co_return;
  }
  // The lambda holds its own table pointer and the moved request, so nothing in the job refers to
  // the call while it runs on the pool.
  auto job = support::start_blocking_job(
      [b = command_bodies(), r = std::move(*request)]() mutable { return b->install_module(std::move(r)); });
  auto out = co_await support::await_blocking_job(std::move(job));
  answer(call, std::move(out));
}

CommandTask task_mw_cache_get(platform::Call call) {
  if (!arguments_ready(call, true)) co_return;
  auto url = command_argument(call, "url", read_text);
  if (!url) {
    reply_error(call, std::move(url.error()));
    co_return;
  }
  auto job = support::start_blocking_job(
      [b = command_bodies(), u = std::move(*url)]() mutable { return b->mw_cache_get(std::move(u)); });
  auto out = co_await support::await_blocking_job(std::move(job));
  // mw_cache_get returns no Result, so only a fault of the job itself is answered with an error;
  // whatever bytes it gives, empty ones included, are sent as they are.
  if (!out) {
    reply_error(call, std::move(out.error().text));
    co_return;
  }
  reply_bytes(call, std::move(*out));
}

CommandTask task_mw_cache_put(platform::Call call) {
  if (!arguments_ready(call, true)) co_return;
  // The body must come as a raw body; JSON arguments, even ones that parse, are refused with "no
  // file".
  auto* raw = std::get_if<platform::RawBody>(&call.payload);
  if (!raw) {
    reply_error(call, "no file");
    co_return;
  }
  // The meta rides in the x-tq-meta header, found by a name match that ignores case.
  auto header = request_header(call, "x-tq-meta");
  if (!header) {
    reply_error(call, "no meta");
    co_return;
  }
  auto text = header_text(*header);
  if (!text) {
    // A header with a control byte or any byte above 0x7E is refused with the same text as a
    // missing one.
    reply_error(call, "no meta");
    co_return;
  }
  // The header is decoded before it is parsed, so it carries the Meta JSON percent-encoded; for
  // example, %22url%22 becomes "url".
  auto meta = cache::parse_meta(cache::percent_decode(*text));
  if (!meta) {
    reply_error(call, std::move(meta.error()));
    co_return;
  }
  // The task owns the call, so the body moves into the job without a second copy.
  auto job = support::start_blocking_job([b = command_bodies(), m = std::move(*meta), body = std::move(raw->bytes)]() mutable {
        return b->mw_cache_put(std::move(m), std::move(body));
      });
  auto out = co_await support::await_blocking_job(std::move(job));
  answer(call, std::move(out));
}

CommandTask task_mw_cache_note(platform::Call call) {
  if (!arguments_ready(call, true)) co_return;
  // A notes list that breaks the three-string shape fails before any write; an entry of two
  // strings, for example, is answered with the argument message for "notes".
  auto notes = command_argument(call, "notes", read_notes);
  if (!notes) {
    reply_error(call, std::move(notes.error()));
    co_return;
  }
  auto job = support::start_blocking_job(
      [b = command_bodies(), n = std::move(*notes)]() mutable { return b->mw_cache_note(std::move(n)); });
  auto out = co_await support::await_blocking_job(std::move(job));
  answer(call, std::move(out));
}

CommandTask task_mw_cache_missing(platform::Call call) {
  if (!arguments_ready(call, true)) co_return;
  // hashes must be an array of strings; strings that are not well-formed hashes still reach the
  // body, and the real body leaves them out of its answer.
  auto hashes = command_argument(call, "hashes", read_texts);
  if (!hashes) {
    reply_error(call, std::move(hashes.error()));
    co_return;
  }
  auto job = support::start_blocking_job(
      [b = command_bodies(), h = std::move(*hashes)]() mutable { return b->mw_cache_missing(std::move(h)); });
  auto out = co_await support::await_blocking_job(std::move(job));
  if (!out) {
    reply_error(call, std::move(out.error().text));
    co_return;
  }
  json::Array list;
  list.reserve(out->size());
  for (auto& h : *out) list.emplace_back(std::move(h));
  reply_json(call, json::Value(std::move(list)));
}

CommandTask task_mw_cache_info(platform::Call call) {
  // info, clear and the update commands read no arguments, but a text that does not parse still
  // fails them.
  if (!arguments_ready(call, false)) co_return;
  auto job = support::start_blocking_job([b = command_bodies()] { return b->mw_cache_info(); });
  auto out = co_await support::await_blocking_job(std::move(job));
  if (!out) {
    reply_error(call, std::move(out.error().text));
    co_return;
  }
  reply_json_text(call, std::move(*out));
}

CommandTask task_mw_cache_clear(platform::Call call) {
  if (!arguments_ready(call, false)) co_return;
  auto job = support::start_blocking_job([b = command_bodies()] { return b->mw_cache_clear(); });
  auto out = co_await support::await_blocking_job(std::move(job));
  answer(call, std::move(out));
}

CommandTask task_app_update_check(platform::Call call) {
  if (!arguments_ready(call, false)) co_return;
  auto job = support::start_blocking_job([b = command_bodies()] { return b->app_update_check(); });
  auto out = co_await support::await_blocking_job(std::move(job));
  answer(call, std::move(out));
}

CommandTask task_app_update_install(platform::Call call) {
  if (!arguments_ready(call, false)) co_return;
  auto app = command_caller_app(call);
  // One table pointer serves both the install job and the exit thread, so both use the same bodies
  // even if the table is replaced between them.
  auto bodies = command_bodies();
  auto job = support::start_blocking_job([b = bodies, a = app]() mutable { return b->app_update_install(std::move(a)); });
  auto out = co_await support::await_blocking_job(std::move(job));
  if (!out) {
    reply_error(call, std::move(out.error().text));
    co_return;
  }
  // An install that fails to start is answered with its error, and nothing exits.
  if (!*out) {
    reply_error(call, std::move(out->error()));
    co_return;
  }
  // The installer runs: the application ends 400 ms after this thread starts, answered or not.
  try {
    std::thread([b = bodies, a = std::move(app)]() mutable { b->exit_after_update(std::move(a)); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait in, end at once rather than run beside the installer.
    reply_json(call, json::Object{{"message", "Installing the update - Tarvel will start again."}, {"ok", true}});
    // The reply goes out before the exit; without an application handle, nothing exits.
    if (app) app->exit(0);
    co_return;
  }
  reply_json(call, json::Object{{"message", "Installing the update - Tarvel will start again."}, {"ok", true}});
}

struct Entry {
  std::string_view name;
  void (*inline_body)(platform::Call&);
  CommandTaskFn task;
};

// Each row sets exactly one of inline_body and task; adding a command means raising the array size
// to match the rows.
constexpr std::array<Entry, 12> kCommands{{
    {"open_module", inline_open_module, nullptr},
    {"uninstall_module", inline_uninstall_module, nullptr},
    {"installed_modules", inline_installed_modules, nullptr},
    {"install_module", nullptr, task_install_module},
    {"mw_cache_get", nullptr, task_mw_cache_get},
    {"mw_cache_put", nullptr, task_mw_cache_put},
    {"mw_cache_note", nullptr, task_mw_cache_note},
    {"mw_cache_missing", nullptr, task_mw_cache_missing},
    {"mw_cache_info", nullptr, task_mw_cache_info},
    {"mw_cache_clear", nullptr, task_mw_cache_clear},
    {"app_update_check", nullptr, task_app_update_check},
    {"app_update_install", nullptr, task_app_update_install},
}};

}  // namespace

bool dispatch_command(platform::Call call) {
  for (const Entry& e : kCommands) {
    if (call.command != e.name) continue;
    // An inline body runs on this thread with the call in place; a task takes the call by move, so
    // call must not be used after this branch.
    if (e.inline_body) e.inline_body(call);
    else command_reply_async(std::move(call), e.task);
    return true;
  }
  // A text that does not parse answers with its error whatever the name, as it always has.
  if (auto parsed = parse_arguments(call); !parsed) {
    reply_error(call, std::move(parsed.error()));
    return true;
  }
  // An unknown name whose arguments parse returns false for the caller to handle; by then the
  // payload may have been parsed into a value.
  return false;
}

}  // namespace tarvel::commands
