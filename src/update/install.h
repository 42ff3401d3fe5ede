#pragma once
// Installing an update: a fresh look at the feed, the installer downloaded into the update
// folder under a temporary name while its SHA-256 is computed, the digest compared, the file
// renamed and started detached; then the application ends.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/process.h"
#include "support/http.h"
#include "support/result.h"
#include "update/check.h"

namespace tarvel::update {

inline constexpr std::string_view kUpdateStartedMessage = "Installing the update - Tarvel will start again.";
inline constexpr std::string_view kNewestAlready = "This is the newest version already.";
inline constexpr std::string_view kDigestDiffers =
    "the download was not the file the site listed (its SHA-256 differs) - try again";
inline constexpr std::string_view kUpdateBusy = "an update is already being installed";

// The variables that carry the Windows Installer form's paths to the command interpreter.
inline constexpr std::string_view kMsiexecVariable = "TARVEL_UPDATE_MSIEXEC";
inline constexpr std::string_view kPackageVariable = "TARVEL_UPDATE_PACKAGE";
inline constexpr std::string_view kProgramVariable = "TARVEL_UPDATE_PROGRAM";

// The line the command interpreter runs for a Windows Installer package:
// "!TARVEL_UPDATE_MSIEXEC!" /i "!TARVEL_UPDATE_PACKAGE!" /passive /norestart && start "" "!TARVEL_UPDATE_PROGRAM!"
// With delayed expansion on, each variable is replaced once at execution and its value never
// read again, so no % or ! in a path is expanded.
std::string msiexec_line();

// The whole Windows command line for that form: "cmd /S /V:ON /C ", then the line between an
// extra pair of quotes, which /S takes off. The line is appended without the usual argument
// quoting, which would turn its quotes into \" that cmd does not understand.
std::string msiexec_command_line();

// The child that runs the installer. For a target whose extension is exactly "msi": cmd with
// "/S", "/V:ON", "/C" and the quoted line; the variables hold the system folder's msiexec, the
// target and ".\" with the program's file name; it starts in the program's folder, so neither
// msiexec nor the program is looked up in the caller's working folder. Otherwise the target
// itself with "/P", "/UPDATE", "/R". Detached.
platform::ProcessSpec installer_process(const std::string& target, const std::string& program,
                                        const std::string& system_folder);
bool is_msi(std::string_view target);

// Streams url into part_file while hashing it, compares the digest with sha256 exactly and
// renames the part file to target. Texts: "the download did not start: ..",
// "the download stopped: ..", the digest text, or the system's error text.
Result<void> download_installer(const std::string& url, const std::string& part_file, const std::string& target,
                                std::string_view sha256,
                                std::chrono::milliseconds read_timeout = support::download_read_timeout(),
                                std::uint64_t body_limit = support::kDownloadBodyLimit);

// What install_update talks to; the defaults are the forced find_update, SITE, data_folder,
// the program's own path, the system folder and platform::spawn_process. Tests replace them.
struct InstallSetup {
  std::function<Result<std::optional<UpdateOffer>>()> find;
  std::string site;
  std::function<Result<std::string>()> data_folder;
  std::function<Result<std::string>()> program_path;
  std::function<Result<std::string>()> system_folder;  // where msiexec is taken from
  std::function<Result<void>(const platform::ProcessSpec&)> spawn;
  std::chrono::milliseconds read_timeout = support::download_read_timeout();  // 60 s, shorter in tests
  std::uint64_t body_limit = support::kDownloadBodyLimit;  // the body reads as ended there

  static InstallSetup standard();
};

// True once the installer has started. One install at a time: a call while another runs
// fails at once with kUpdateBusy.
Result<bool> install_update();
Result<bool> install_update_with(const InstallSetup& setup);

// The body of app_update_install; the handle is only kept alive until install_update returns.
Result<bool> app_update_install_job(platform::AppHandle app);

// The exit thread's body: 400 ms, then the application ends with code 0.
void exit_after_update(platform::AppHandle app);

}  // namespace tarvel::update
