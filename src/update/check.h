#pragma once
// The update check: the site's downloads feed, the installer that suits this install, and
// the process-wide kept answer that spares the site a request for three hours.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/json.h"
#include "support/result.h"

namespace tarvel::update {

// A newer version on offer and the installer file that carries it.
struct UpdateOffer {
  std::string version;  // the feed's text, byte for byte
  std::string file;     // "tarvel.msi" or "tarvel-setup.exe"
  std::string sha256;   // exactly 64 bytes, not examined further
  std::uint64_t bytes = 0;
  bool operator==(const UpdateOffer&) const = default;
};

// The reply of app_update_check.
struct UpdateStatus {
  bool available = false;
  std::uint64_t bytes = 0;  // only with available
  std::string current;      // the display version
  std::string version;      // only with available
  bool operator==(const UpdateStatus&) const = default;

  // {"available":false,"current":..} or {"available":true,"bytes":..,"current":..,"version":..}
  json::Value to_value() const;
  std::string to_json() const;  // compact, keys in ascending byte order
};

inline constexpr std::string_view kInstallerMsi = "tarvel.msi";
inline constexpr std::string_view kInstallerSetup = "tarvel-setup.exe";
// A kept answer serves while its age in whole seconds is at most this.
inline constexpr std::int64_t kUpdateAnswerMaxAgeSeconds = 10'799;

// The last successful feed answer (an offer or nothing newer) and when it was stored.
// Failures are never kept; the lock is only held to copy or replace the answer.
class UpdateAnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::optional<UpdateOffer>;

  // The kept answer when it is at most kUpdateAnswerMaxAgeSeconds whole seconds old at `now`.
  std::optional<Answer> fresh(Clock::time_point now) const;
  void store(Clock::time_point at, Answer answer);

 private:
  struct Kept {
    Clock::time_point at;
    Answer answer;
  };
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
};

// The one process-wide cache; never cleared.
UpdateAnswerCache& update_answer_cache();

// "tarvel.msi" when the lower-cased program path begins with the lower-cased ProgramFiles or
// ProgramW6432 value (unset or empty ones passed over), else "tarvel-setup.exe".
std::string installer_name_for(std::string_view program_path, const std::optional<std::string>& program_files,
                               const std::optional<std::string>& program_w6432);
// The same from this process's path and environment.
std::string installer_name();

// What the check talks to; the defaults are SITE, http_fetch with 20 s, the monotonic clock
// and installer_name(). Tests replace them.
struct FeedSource {
  std::string site;
  std::function<Result<support::Fetched>(const std::string& url)> fetch;
  std::function<UpdateAnswerCache::Clock::time_point()> now;
  std::function<std::string()> installer_name;
  UpdateAnswerCache* cache = nullptr;

  static FeedSource standard();
};

// The newer version the feed offers, none when nothing newer fits this install, or the
// failure text. Unforced calls are answered from a kept answer while it is fresh.
Result<std::optional<UpdateOffer>> find_update(bool force);
Result<std::optional<UpdateOffer>> find_update_from(const FeedSource& source, bool force);

Result<UpdateStatus> update_status(bool force);
Result<UpdateStatus> update_status_from(const FeedSource& source, bool force);

// The body of app_update_check: update_status without forcing.
Result<UpdateStatus> app_update_check_job();

}  // namespace tarvel::update
