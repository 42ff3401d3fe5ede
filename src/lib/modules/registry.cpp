#include "lib/modules/registry.h"
#include "support/ascii.h"
#include "support/utf8.h"

#include "platform/data_protection.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/utf8_path.h"

#include <utility>

namespace tarvel::modules {
namespace {
// A record is a few hundred bytes; this leaves room for any request (16 MiB from a file) with
// its token sealed.
constexpr std::uint64_t kMaxRecordFile = 64u << 20;
}  // namespace

bool is_module_id(std::string_view id, NameRules rules) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (!good) return false;
  }
  if (id.front() == '.') return false;
  return rules != NameRules::Windows || (id.back() != '.' && !is_windows_device_name(id));
}

bool is_other_spelling(std::string_view asked, std::string_view recorded, NameRules rules) {
  return rules == NameRules::Windows && asked != recorded && support::equals_ascii_nocase(asked, recorded);
}

Result<std::string> module_folder(std::string_view id) {
  auto data = platform::data_folder();
  if (!data) return fail(data.error());
  if (!is_module_id(id)) return fail("not a module id: " + std::string(id));
  return platform::path_utf8(*data / "modules" / platform::utf8_path(id));
}

Result<Installed> read_folder_record(std::string_view id) {
  auto folder = module_folder(id);
  if (!folder) return fail(folder.error());
  // Bounded, and never waiting on a pipe: a link to a device there must not hold or flood us.
  auto text = platform::read_file_up_to(platform::utf8_path(*folder, "module.json"), kMaxRecordFile,
                                        platform::OpenRead::NeverWait);
  if (!text || !support::is_utf8(*text)) return fail(std::string(id) + " is not installed");
  auto record = parse_installed(*text);
  if (!record) return fail(record.error());
  auto token = platform::unprotect_token(record->token);
  if (!token) {
    // A lost key must not hide the module: it is still listed, opened and uninstalled.
    record->token_error = token.error();
    record->sealed_token = std::exchange(record->token, std::string());
    return record;
  }
  record->token = std::move(*token);
  return record;
}

Result<Installed> read_module(std::string_view id) {
  auto record = read_folder_record(id);
  if (record && is_other_spelling(id, record->id)) return fail(std::string(id) + " is not installed");
  return record;
}

Result<void> write_module(const Installed& record) {
  auto folder = module_folder(record.id);
  if (!folder) return fail(folder.error());
  Installed stored = record;
  if (record.token_error) {
    stored.token = record.sealed_token;
  } else {
    auto token = platform::protect_token(record.token);
    if (!token) return fail(token.error());
    stored.token = std::move(*token);
  }
  // Flushed before the rename, and private: the record holds the module's token.
  return platform::write_file_atomically(platform::utf8_path(*folder, "module.json"), installed_to_json(stored),
                                         {.sync = true, .permissions = 0600});
}

}  // namespace tarvel::modules
