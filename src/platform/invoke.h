#pragma once
// A page's call as the desktop backend delivers it to the command dispatcher
// (tarvel::dispatch_command, lib/commands/dispatch.h): on the main thread, after the invoke
// key and permission checks. JSON arguments arrive as the page sent them: the main thread
// only carries them, and they are parsed where the command runs. The dispatcher answers through `reply` exactly once, either
// before it returns (inline commands) or later from a worker thread (task commands); when it
// returns false the call is not one of its commands and the backend answers it itself.
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/app.h"
#include "support/json.h"

namespace tarvel::platform {

// Answers a call exactly once, from any thread; later answers are ignored.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Compact JSON text; the page's promise resolves with the parsed value.
  virtual void resolve_json(std::string compact_json) = 0;
  // Raw bytes; the page's promise resolves with an ArrayBuffer of exactly these bytes.
  virtual void resolve_bytes(std::string bytes) = 0;
  // The page's promise rejects with this text.
  virtual void reject(std::string text) = 0;
};

struct RawBody {
  std::string bytes;
  // Request header names in lower case.
  std::map<std::string, std::string> headers;
};

// JSON arguments not yet parsed: the request's body as it came.
struct JsonText {
  std::string text;
};

// A JSON object of named arguments ({} when the page passed none), as text or parsed, or a
// raw body (the page passed a byte array) with the request's headers. Anything but an object
// counts as no arguments at all.
using Payload = std::variant<json::Value, RawBody, JsonText>;

struct Call {
  std::string command;
  Payload payload;
  AppHandle app;
  std::shared_ptr<ReplyChannel> reply;
};

}  // namespace tarvel::platform
