#pragma once
// Reading a command's arguments out of a page's call.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/invoke.h"
#include "support/json.h"
#include "support/result.h"

namespace tarvel::commands {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string argument_message(std::string_view key, std::string_view command, std::string_view reason);

// Parses arguments that came as JSON text, in place, on the thread that runs the command;
// the parse error's text when they do not parse.
Result<void> parse_arguments(platform::Call& call);

// The member `key` of the call's JSON arguments (parsed first), or the argument message: the
// call carried a raw body, or has no such member.
Result<const json::Value*> argument_value(const platform::Call& call, std::string_view key);

// One named argument decoded by read (json::Value -> Result<T>); a failure of read becomes
// the argument message with read's text as the reason.
template <class Read>
auto command_argument(const platform::Call& call, std::string_view key, Read&& read)
    -> decltype(read(std::declval<const json::Value&>())) {
  auto v = argument_value(call, key);
  if (!v) return fail(std::move(v.error()));
  auto r = read(**v);
  if (!r) return fail(argument_message(key, call.command, r.error()));
  return r;
}

// The application of the calling webview; never read from the arguments.
inline platform::AppHandle command_caller_app(const platform::Call& call) { return call.app; }

// A request header of a raw-body call; names compare without regard to case.
std::optional<std::string_view> request_header(const platform::Call& call, std::string_view name);

// The header value as text: only tab and 0x20..0x7E are admitted.
std::optional<std::string_view> header_text(std::string_view value);

}  // namespace tarvel::commands
