/*
 * Reads a command's arguments out of a page's call. parse_arguments turns JSON text into a value
 * once, argument_value then finds members in it, and raw-body calls are read through their headers
 * instead. Failures become the one argument message naming the key, the command and the reason.
 */
#include "lib/commands/arguments.h"

#include <stdexcept>

#include "support/ascii.h"

namespace tarvel::commands {

std::string argument_message(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

Result<void> parse_arguments(platform::Call& call) {
  auto* text = std::get_if<platform::JsonText>(&call.payload);
  // A payload that is already parsed, or a raw body, is left as it is, so calling this again does
  // nothing.
  if (!text) return {};
  auto value = json::parse_text(text->text);
  if (!value) return fail(std::move(value.error()));
  call.payload = std::move(*value);
  return {};
}

Result<const json::Value*> argument_value(const platform::Call& call, std::string_view key) {
  const std::string& command = call.command;
  if (std::holds_alternative<platform::RawBody>(call.payload)) {
    std::string reason = "command " + command + " expected a value for key ";
    reason.append(key).append(" but the IPC call used a bytes payload");
    return fail(argument_message(key, command, reason));
  }
  const auto* args = std::get_if<json::Value>(&call.payload);
  if (!args) throw std::logic_error("command arguments read before they were parsed");
  // Arguments that are not an object have no members at all.
  const json::Value* v = args->find(key);
  // For key "id" of open_module this gives "invalid args `id` for command `open_module`: command
  // open_module missing required key id".
  if (!v) {
    std::string reason = "command " + command + " missing required key ";
    reason.append(key);
    return fail(argument_message(key, command, reason));
  }
  return v;
}

std::optional<std::string_view> request_header(const platform::Call& call, std::string_view name) {
  auto* raw = std::get_if<platform::RawBody>(&call.payload);
  if (!raw) return std::nullopt;
  // The bridge hands names over in lower case; the scan covers any caller that does not.
  for (auto& [k, v] : raw->headers)
    if (support::equals_ascii_nocase(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return value;
}

}  // namespace tarvel::commands
