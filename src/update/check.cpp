/*
 * Decides whether a newer installer is offered. find_update_from fetches the site's downloads
 * feed, parses it, and compares the feed version with kAppVersion. It then picks the listed file
 * whose name equals the installer name: the MSI when the program lies under a Program Files
 * folder, otherwise the setup. Each answer, including "nothing newer", goes into a process-wide,
 * mutex-guarded cache that non-forced calls reuse while it is fresh. FeedSource bundles the site,
 * fetcher, clock, installer name and cache so they can be swapped, and standard() wires in the
 * real ones.
 */
#include "update/check.h"
#include "support/utf8.h"

#include "platform/os/folders.h"
#include "platform/os/text_case.h"
#include "platform/os/utf8_path.h"
#include "support/ascii.h"
#include "support/build_config.h"
#include "update/downloads.h"
#include "update/version.h"

namespace tarvel::update {
namespace {

// Unicode lower case of UTF-8 text, character by character (the system's tables); a byte that
// starts no valid sequence becomes U+FFFD.
std::string lowercase_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto next = support::utf8_char_at(s, i);
    // Each bad byte becomes its own U+FFFD, one byte at a time. Both sides of the prefix test go
    // through this, so they fold the same way.
    if (!next) {
      support::push_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    const char32_t cp = next->code_point;
    support::push_utf8(out, cp < 0x80 ? static_cast<char32_t>(support::ascii_lower(static_cast<char>(cp)))
                                      : platform::lowercase_code_point(cp));
    i += next->length;
  }
  return out;
}

std::string feed_address(std::string_view site) { return std::string(site) + "/downloads/downloads.json"; }

}  // namespace

json::Value UpdateStatus::to_value() const {
  json::Object o;
  o.emplace("available", available);
  o.emplace("current", current);
  // Only an available update carries bytes and version.
  if (available) {
    o.emplace("bytes", bytes);
    o.emplace("version", version);
  }
  return json::Value(std::move(o));
}

std::string UpdateStatus::to_json() const { return json::to_compact(to_value()); }

std::optional<UpdateAnswerCache::Answer> UpdateAnswerCache::fresh(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!kept_) return std::nullopt;
  // Whole seconds, fractions dropped.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - kept_->at).count();
  // Strictly greater. Because of truncation, an answer max + 0.9 seconds old still counts as
  // fresh.
  if (age > kUpdateAnswerMaxAgeSeconds) return std::nullopt;
  return kept_->answer;
}

void UpdateAnswerCache::store(Clock::time_point at, Answer answer) {
  std::lock_guard lock(mutex_);
  kept_ = Kept{at, std::move(answer)};
}

UpdateAnswerCache& update_answer_cache() {
  // Function-local static: created once, on first use, with thread-safe initialisation.
  static UpdateAnswerCache cache;
  return cache;
}

std::string installer_name_for(std::string_view program_path, const std::optional<std::string>& program_files,
                               const std::optional<std::string>& program_w6432) {
  const std::string path = lowercase_text(program_path);
  for (const auto* value : {&program_files, &program_w6432}) {
    // An empty value is skipped because an empty prefix would match every path.
    if (!*value || (*value)->empty() || !support::is_utf8(**value)) continue;
    // A plain prefix test: no separator is added or required.
    if (path.starts_with(lowercase_text(**value))) return std::string(kInstallerMsi);
  }
  return std::string(kInstallerSetup);
}

std::string installer_name() {
  auto path = platform::program_path();
  return installer_name_for(path ? platform::path_utf8(*path) : std::string(), platform::env_value("ProgramFiles"),
                            platform::env_value("ProgramW6432"));
}

FeedSource FeedSource::standard() {
  FeedSource s;
  s.site = std::string(SITE);
  s.fetch = [](const std::string& url) { return support::http_fetch(url, std::nullopt, std::nullopt, 20); };
  s.now = [] { return UpdateAnswerCache::Clock::now(); };
  s.installer_name = [] { return tarvel::update::installer_name(); };
  s.cache = &update_answer_cache();
  return s;
}

Result<std::optional<UpdateOffer>> find_update_from(const FeedSource& source, bool force) {
  if (!force) {
    if (auto kept = source.cache->fresh(source.now())) return *kept;
  }
  // The lock is not held while the site is asked.
  auto fetched = source.fetch(feed_address(source.site));
  // Failures return without storing anything, so the previous answer stays cached and the next
  // non-forced call fetches again.
  if (!fetched) return fail(fetched.error());
  if (fetched->status != 200) return fail("the site answered " + std::to_string(fetched->status));
  auto feed = parse_downloads(fetched->body);
  if (!feed) return fail(feed.error());

  std::optional<UpdateOffer> answer;
  // The first listed file with the right name and a 64-character digest wins. When the version is
  // not newer, the empty answer is still stored.
  if (is_newer_version(feed->version, kAppVersion)) {
    const std::string name = source.installer_name();
    for (const auto& listed : feed->files) {
      if (listed.file == name && listed.sha256.size() == 64) {
        answer = UpdateOffer{feed->version, listed.file, listed.sha256, listed.bytes};
        break;
      }
    }
  }
  // The time is read after the fetch, so freshness counts from when the answer arrived.
  source.cache->store(source.now(), answer);
  return answer;
}

Result<std::optional<UpdateOffer>> find_update(bool force) {
  return find_update_from(FeedSource::standard(), force);
}

Result<UpdateStatus> update_status_from(const FeedSource& source, bool force) {
  UpdateStatus status;
  // If the check fails, this value is discarded along with the error.
  status.current = display_version();
  auto offer = find_update_from(source, force);
  if (!offer) return fail(offer.error());
  if (*offer) {
    status.available = true;
    status.bytes = (*offer)->bytes;
    status.version = (*offer)->version;
  }
  return status;
}

Result<UpdateStatus> update_status(bool force) { return update_status_from(FeedSource::standard(), force); }

// Not forced, so a fresh cached answer is returned without asking the site.
Result<UpdateStatus> app_update_check_job() { return update_status(false); }

}  // namespace tarvel::update
