#include "update/install.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/system.h"
#include "platform/os/utf8_path.h"
#include "support/build_config.h"
#include "support/chunk_pipeline.h"
#include "support/http.h"
#include "support/sha256.h"

namespace tarvel::update {
namespace {

std::mutex g_install_mutex;

// Chunks on their way from the connection to the digest and the part file: 1 MiB, enough to
// ride out a slow moment of the disk without holding much.
constexpr std::size_t kDownloadQueueChunks = 16;

}  // namespace

std::string msiexec_line() {
  std::string line = "\"!";
  line.append(kMsiexecVariable);
  line.append("!\" /i \"!");
  line.append(kPackageVariable);
  line.append("!\" /passive /norestart && start \"\" \"!");
  line.append(kProgramVariable);
  line.append("!\"");
  return line;
}

std::string msiexec_command_line() { return "cmd /S /V:ON /C \"" + msiexec_line() + "\""; }

bool is_msi(std::string_view target) {
  auto slash = target.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name that only begins with a dot has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "msi";
}

platform::ProcessSpec installer_process(const std::string& target, const std::string& program,
                                        const std::string& system_folder) {
  platform::ProcessSpec spec;
  spec.detached = true;
  if (is_msi(target)) {
    // cmd itself is named from the system folder by spawn_process.
    spec.program = "cmd";
    spec.args = {"/S", "/V:ON", "/C", "\"" + msiexec_line() + "\""};
    spec.windows_command_line = msiexec_command_line();
    // The paths reach cmd only as values of delayed variables, which it expands once and never
    // reads again; the program is started again from its own folder under its file name.
    const std::filesystem::path path = platform::utf8_path(program);
    spec.env = {{std::string(kMsiexecVariable),
                 platform::utf8_path_join(system_folder, platform::program_file_name("msiexec"))},
                {std::string(kPackageVariable), target},
                {std::string(kProgramVariable), platform::utf8_path_join(".", platform::path_utf8(path.filename()))}};
    spec.work_folder = platform::path_utf8(path.parent_path());
  } else {
    spec.program = target;
    spec.args = {"/P", "/UPDATE", "/R"};
  }
  return spec;
}

Result<void> download_installer(const std::string& url, const std::string& part_file, const std::string& target,
                                std::string_view sha256, std::chrono::milliseconds read_timeout,
                                std::uint64_t body_limit) {
  // Closed on every way out; a failed download's close is not worth a word.
  platform::File part;
  support::Sha256 digest;
  // Receiving, hashing and writing overlap: each chunk is hashed on one thread and written on
  // another from the same buffer (so the file is never read back) while the next ones arrive.
  // Made after the file and the digest, so its threads are gone before those are.
  support::ChunkPipeline pipeline(
      {[&](std::string_view chunk) -> Result<void> {
         digest.update(chunk);
         return ok();
       },
       [&](std::string_view chunk) { return part.write_all(chunk); }},
      kDownloadQueueChunks, support::kDownloadChunk);
  support::DownloadHandlers handlers;
  handlers.on_start = [&](std::uint16_t) -> Result<void> {
    // Any status below 400 is taken as the installer's body; only now is the part file made.
    // Truncated when present: an earlier attempt is overwritten, never resumed.
    auto file = platform::File::create(platform::utf8_path(part_file), 0644);
    if (!file) return fail(file.error());
    part = std::move(*file);
    return ok();
  };
  // A failed write stops the transfer at the next chunk, with the system's text.
  handlers.on_buffer = [&](std::string& chunk) { return pipeline.push(chunk); };
  support::DownloadOptions options;
  options.read_timeout = read_timeout;
  options.body_limit = body_limit;
  auto result = support::http_download(url, handlers, options);
  // Everything received is hashed and written before anything is judged; a write failure
  // counts first, as it would have stopped the transfer had it been noticed at once.
  if (auto drained = pipeline.finish(); !drained) return fail(drained.error());
  if (!result) {
    switch (result.error().stage) {
      case support::DownloadStage::Start:
        return fail("the download did not start: " + result.error().text);
      case support::DownloadStage::Body:
        return fail("the download stopped: " + result.error().text);
      case support::DownloadStage::Sink:
        return fail(result.error().text);
    }
  }
  if (auto closed = part.close(); !closed) return fail(closed.error());

  // Byte for byte: a listed digest in capital letters never matches.
  if (digest.finish_hex() != sha256) {
    (void)platform::remove_file(platform::utf8_path(part_file));  // a wrong file is no use to a later attempt
    return fail(std::string(kDigestDiffers));
  }
  return platform::rename_file(platform::utf8_path(part_file), platform::utf8_path(target));
}

InstallSetup InstallSetup::standard() {
  InstallSetup s;
  s.find = [] { return find_update(true); };
  s.site = std::string(SITE);
  s.data_folder = []() -> Result<std::string> {
    auto folder = platform::data_folder();
    if (!folder) return fail(folder.error());
    return platform::path_utf8(*folder);
  };
  s.program_path = []() -> Result<std::string> {
    auto path = platform::program_path();
    if (!path) return fail(path.error());
    return platform::path_utf8(*path);
  };
  s.system_folder = []() -> Result<std::string> {
    auto folder = platform::system_folder();
    if (!folder) return fail(folder.error());
    return platform::path_utf8(*folder);
  };
  s.spawn = [](const platform::ProcessSpec& spec) { return platform::spawn_process(spec); };
  return s;
}

Result<bool> install_update_with(const InstallSetup& setup) {
  // Two installs would write the same part file: the second one is refused.
  std::unique_lock guard(g_install_mutex, std::try_to_lock);
  if (!guard.owns_lock()) return fail(std::string(kUpdateBusy));

  auto offer = setup.find();
  if (!offer) return fail(offer.error());
  if (!*offer) return fail(std::string(kNewestAlready));
  const UpdateOffer& o = **offer;

  auto data = setup.data_folder();
  if (!data) return fail(data.error());
  const std::string folder = platform::utf8_path_join(*data, "update");
  if (auto r = platform::create_folders(platform::utf8_path(folder)); !r) return fail(r.error());

  // The file name is one of the two fixed installer names, never a path.
  const std::string target = platform::utf8_path_join(folder, o.file);
  const std::string part_file = target + ".part";
  const std::string url = setup.site + "/downloads/" + o.file;
  if (auto got = download_installer(url, part_file, target, o.sha256, setup.read_timeout, setup.body_limit);
      !got)
    return fail(got.error());

  std::string program, system_folder;
  if (is_msi(target)) {
    auto path = setup.program_path();
    if (!path) return fail(path.error());
    program = *path;
    auto folder = setup.system_folder();
    if (!folder) return fail(folder.error());
    system_folder = *folder;
  } else if (auto r = platform::make_executable(platform::utf8_path(target)); !r) {
    // Downloaded files carry no execute bit here; the setup program must be runnable.
    return fail(r.error());
  }
  if (auto started = setup.spawn(installer_process(target, program, system_folder)); !started) return fail(started.error());
  return true;
}

Result<bool> install_update() { return install_update_with(InstallSetup::standard()); }

Result<bool> app_update_install_job(platform::AppHandle app) {
  auto result = install_update();
  app.reset();
  return result;
}

void exit_after_update(platform::AppHandle app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (app) app->exit(0);
  app.reset();
}

}  // namespace tarvel::update
