#include "lib/shell/cli_modes.h"
#include "support/utf8.h"

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "lib/modules/games.h"
#include "lib/modules/install.h"
#include "lib/modules/install_request.h"
#include "lib/modules/listing.h"
#include "lib/modules/registry.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"

namespace tarvel::shell {
namespace {

// The item after the first item equal to option, or none when that item is the last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

// Lines reach only a pipe or file the starter gave; a missing one is no error.
void put_line(std::FILE* to, const std::string& text) {
  // A reader that went away must not turn the mode's exit code into a signal; the process
  // ends right after this line. (Windows has no such signal: the write just fails.)
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

int reply(const Result<modules::Outcome>& r) {
  if (!r) {
    put_line(stderr, "Tarvel: " + r.error());
    return 1;
  }
  put_line(stdout, modules::outcome_to_json(*r));
  return 0;
}

// A request is a few hundred bytes; this bounds what a wrong path can make us read.
constexpr std::uint64_t kMaxRequestFile = 16u << 20;

// Only a regular file (links followed) of at most kMaxRequestFile bytes: a device never ends
// and a pipe without a writer never answers.
Result<std::string> read_request_file(const std::string& path) {
  auto file = platform::File::open_read(platform::utf8_path(path), platform::OpenRead::NeverWait);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info) return fail(info.error());
  const std::string shown = support::debug_escaped_text(path);
  if (info->kind != platform::FileKind::Regular) return fail(shown + " is not a regular file");
  auto too_big = [&] { return fail(shown + " is larger than 16 MiB"); };
  if (info->size > kMaxRequestFile) return too_big();
  std::string bytes;
  // One byte more than allowed tells a file that grew since it was looked at.
  if (auto r = file->append_up_to(bytes, kMaxRequestFile + 1); !r) return fail(r.error());
  if (bytes.size() > kMaxRequestFile) return too_big();
  return bytes;
}

Result<modules::Outcome> install_from_file(const std::string& path) {
  auto bytes = read_request_file(path);
  if (!bytes) return fail(bytes.error());
  if (!support::is_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  auto request = modules::parse_install_request(*bytes);
  if (!request) return fail(request.error());
  return modules::install_from_request(std::move(*request));
}

}  // namespace

std::optional<std::string> module_arg(const std::vector<std::string>& args) { return option_value(args, "--module"); }

std::optional<int> run_command_line_mode(const std::vector<std::string>& args) {
  if (auto file = option_value(args, "--install-json")) return reply(install_from_file(*file));
  if (auto id = option_value(args, "--uninstall")) return reply(modules::uninstall_module(*id));
  if (auto id = module_arg(args)) {
    auto record = modules::read_module(*id);
    // An unreadable record is not this mode's failure: start-up goes on and tries again.
    if (!record || record->kind != "game") return std::nullopt;
    if (auto r = modules::launch_game(*id); !r) {
      put_line(stderr, "Tarvel: " + r.error());
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}

std::optional<int> run_command_line_mode(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return run_command_line_mode(args);
}

}  // namespace tarvel::shell
