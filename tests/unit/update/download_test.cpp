// install_update and the update check against the local HTTPS test site.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/portable.h"
#include "common/test_site.h"
#include "platform/os/utf8_path.h"
#include "support/sha256.h"
#include "update/install.h"

using namespace tarvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvel::testing::TestSite;

namespace {

class TempDir {
 public:
  TempDir() : path_(tarvel::testing::make_temp_folder("tarvel-update")), text_(platform::path_utf8(path_)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return text_; }

 private:
  fs::path path_;
  std::string text_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = TestSite::pattern_byte(i);
  return s;
}

std::string feed_for(const std::string& file, const std::string& sha, std::uint64_t bytes = 0,
                     const std::string& version = "27.0.0") {
  return R"({"version":")" + version + R"(","files":[{"file":")" + file + R"(","sha256":")" + sha +
         R"(","bytes":)" + std::to_string(bytes) + "}]}";
}

// A fake installer: records its arguments (and on POSIX its session), then waits (at most
// 30 s) until the test says its caller has ended, and notes that it was still running then.
// On Windows it is this test program itself, which takes the role when it is started with
// /UPDATE and TARVEL_FAKE_INSTALLER naming the record folder (see below); there the folder
// goes in the environment instead.
std::string fake_installer(const std::string& record_dir) {
#ifdef _WIN32
  (void)record_dir;
  return read_file(tarvel::testing::self_program());
#else
  return "#!/bin/sh\n"
         "exec </dev/null >/dev/null 2>&1\n"
         "dir='" + record_dir + "'\n"
         "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
         "set -- $(cat /proc/$$/stat)\n"
         "echo \"$1 $6\" > \"$dir/session\"\n"
         "i=0\n"
         "while [ ! -e \"$dir/caller-gone\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
         "[ -e \"$dir/caller-gone\" ] && echo outlived > \"$dir/done\"\n";
#endif
}

#ifdef _WIN32
// The fake installer's role, taken before the tests run.
const bool g_fake_installer = [] {
  const char* record = std::getenv("TARVEL_FAKE_INSTALLER");
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool installer = false;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    installer = installer || std::wstring(argv[i]) == L"/UPDATE";
    args += tarvel::testing::narrow(argv[i]) + "\n";
  }
  LocalFree(argv);
  if (!record || !installer) return false;
  const std::string dir = record;
  write_file(dir + "/args", args);
  for (int i = 0; i < 600 && !fs::exists(dir + "/caller-gone"); ++i) Sleep(50);
  if (fs::exists(dir + "/caller-gone")) write_file(dir + "/done", "outlived\n");
  ExitProcess(0);
}();
#endif

// The site, a data folder and a recorder for the installer's start.
struct UpdateSite {
  TestSite site;
  TempDir tmp;
  update::UpdateAnswerCache cache;
  std::string installer = "tarvel-setup.exe";
  std::vector<platform::ProcessSpec> started;

  std::string data() const { return tmp.path() + "/app.tarvel"; }
  // Joined with the system's separator, as the program joins them.
  std::string folder() const { return platform::utf8_path_join(data(), "update"); }
  std::string in(const std::string& name) const { return platform::utf8_path_join(folder(), name); }

  // The feed offers `file` with the digest `sha`; the download answers `body`.
  void publish(const std::string& file, const std::string& body, const std::string& sha) {
    site.set("/downloads/downloads.json", 200, feed_for(file, sha, body.size()));
    site.set("/downloads/" + file, 200, body);
  }

  update::FeedSource feed() {
    update::FeedSource s = update::FeedSource::standard();
    s.site = site.url();
    s.cache = &cache;
    s.installer_name = [this] { return installer; };
    return s;
  }

  update::InstallSetup setup() {
    update::InstallSetup s = update::InstallSetup::standard();
    s.find = [this] { return find_update_from(feed(), true); };
    s.site = site.url();
    s.data_folder = [this] { return Result<std::string>(data()); };
    s.program_path = [] { return Result<std::string>("/opt/Tarvel/tarvel"); };
    s.system_folder = [] { return Result<std::string>("/sys"); };
    s.spawn = [this](const platform::ProcessSpec& spec) {
      started.push_back(spec);
      return ok();
    };
    return s;
  }
};

}  // namespace

TEST(UpdateDownload, MsiFormDownloadsChecksAndHandsTheLineToCmd) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  u.installer = "tarvel.msi";
  const std::string body = generated(200'000);
  u.publish("tarvel.msi", body, support::sha256_hex(body));

  auto r = update::install_update_with(u.setup());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  const std::string target = u.in("tarvel.msi");
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(fs::exists(target + ".part"));
  ASSERT_EQ(u.started.size(), 1u);
  // The downloaded target and the program's own path, with msiexec from the system folder.
  const platform::ProcessSpec expected = update::installer_process(target, "/opt/Tarvel/tarvel", "/sys");
  EXPECT_EQ(u.started[0].program, "cmd");
  EXPECT_EQ(u.started[0].args, expected.args);
  EXPECT_EQ(u.started[0].env, expected.env);
  EXPECT_EQ(u.started[0].work_folder, "/opt/Tarvel");
  EXPECT_TRUE(u.started[0].detached);

  // Only our User-Agent goes with the download.
  auto reqs = u.site.requests("/downloads/tarvel.msi");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent").second, "TarvelApp/26.11.2208");
  EXPECT_FALSE(reqs[0].header("Authorization").first);
}

TEST(UpdateDownload, StatusOf400OrMoreDidNotStartAndMakesNoPartFile) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  u.site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", std::string(64, 'a')));
  u.site.set("/downloads/tarvel-setup.exe", 404, "gone");
  auto r = update::install_update_with(u.setup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the download did not start: " + u.site.url() + "/downloads/tarvel-setup.exe: status code 404");
  EXPECT_TRUE(fs::is_directory(u.folder()));
  EXPECT_TRUE(fs::is_empty(u.folder()));
  EXPECT_TRUE(u.started.empty());
}

TEST(UpdateDownload, DigestThatDiffersRemovesThePartFile) {
  const std::string body = generated(70'000);
  struct Case {
    const char* what;
    std::string listed;
  };
  std::string upper = support::sha256_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"another file's digest", support::sha256_hex("something else")},
      {"the right digest in capitals", upper},
      {"64 characters that are no digest", std::string(64, 'Z')},
  };
  for (const auto& c : cases) {
    UpdateSite u;
    TARVEL_REQUIRE_SITE(u.site);
    u.publish("tarvel-setup.exe", body, c.listed);
    auto r = update::install_update_with(u.setup());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "the download was not the file the site listed (its SHA-256 differs) - try again") << c.what;
    EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe.part"))) << c.what;
    EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe"))) << c.what;
    EXPECT_TRUE(u.started.empty()) << c.what;
  }
}

TEST(UpdateDownload, BodyCutAtTheLimitFailsTheDigest) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  const std::string body = generated(150'000);
  u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
  auto setup = u.setup();
  setup.body_limit = 100'000;  // stands in for the 2 GiB of a real download
  auto r = update::install_update_with(setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the download was not the file the site listed (its SHA-256 differs) - try again");
  EXPECT_TRUE(fs::is_empty(u.folder()));
}

TEST(UpdateDownload, FileFailuresGiveTheSystemTextAndLeaveWhatTheyHit) {
  const std::string body = generated(5'000);
  {
    // The part file cannot be opened: a folder stands in its place.
    UpdateSite u;
    TARVEL_REQUIRE_SITE(u.site);
    u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
    fs::create_directories(u.in("tarvel-setup.exe.part"));
    EXPECT_EQ(update::install_update_with(u.setup()).error(), tarvel::testing::os_text(tarvel::testing::OsCode::is_folder));
    EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe")));
  }
  {
    // The rename fails: the target's name is taken by a folder; the complete part file stays.
    UpdateSite u;
    TARVEL_REQUIRE_SITE(u.site);
    u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
    fs::create_directories(u.in("tarvel-setup.exe/inside"));
    EXPECT_EQ(update::install_update_with(u.setup()).error(), tarvel::testing::os_text(tarvel::testing::OsCode::is_folder));
    EXPECT_EQ(read_file(u.in("tarvel-setup.exe.part")), body);
    EXPECT_TRUE(u.started.empty());
  }
#ifndef _WIN32  // no device that is always full there
  {
    // Writing fails: the part file's name leads to a device that is always full.
    UpdateSite u;
    TARVEL_REQUIRE_SITE(u.site);
    u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
    fs::create_directories(u.folder());
    fs::create_symlink("/dev/full", u.in("tarvel-setup.exe.part"));
    EXPECT_EQ(update::install_update_with(u.setup()).error(), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe")));
  }
#endif
  {
    // The program's own path cannot be had for the msi form: the target stays.
    UpdateSite u;
    TARVEL_REQUIRE_SITE(u.site);
    u.installer = "tarvel.msi";
    u.publish("tarvel.msi", body, support::sha256_hex(body));
    auto setup = u.setup();
    setup.program_path = [] { return Result<std::string>(fail("No such file or directory (os error 2)")); };
    EXPECT_EQ(update::install_update_with(setup).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(u.in("tarvel.msi")), body);
    EXPECT_TRUE(u.started.empty());
  }
}

TEST(UpdateDownload, WriteFailureWhileTheBodyKeepsComingStopsItWithTheSystemText) {
  // The writing runs beside the receiving: its failure still ends the whole download with the
  // system's text, and a long body is not read to its end first.
  UpdateSite u;
  ASSERT_TRUE(u.site.ok()) << u.site.error();
  u.site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", std::string(64, 'a')));
  u.site.alias("/downloads/tarvel-setup.exe", "/bytes/1000000000");
#ifdef _WIN32
  GTEST_SKIP() << "no /dev/full to stand in for a full disk";
#endif
  fs::create_directories(u.folder());
  fs::create_symlink("/dev/full", u.in("tarvel-setup.exe.part"));
  auto r = update::install_update_with(u.setup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe")));
  EXPECT_TRUE(u.started.empty());
}

TEST(UpdateDownload, LeftoverPartFileAndOldTargetAreReplaced) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  const std::string body = "#!/bin/sh\nexit 0\n";
  u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
  fs::create_directories(u.folder());
  write_file(u.in("tarvel-setup.exe.part"), std::string(300'000, 'x'));
  write_file(u.in("tarvel-setup.exe"), "old installer");

  auto r = update::install_update_with(u.setup());
  ASSERT_TRUE(r) << r.error();
  // Overwritten from its first byte, not resumed or appended to.
  EXPECT_EQ(read_file(u.in("tarvel-setup.exe")), body);
  EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe.part")));
  ASSERT_EQ(u.started.size(), 1u);
  EXPECT_EQ(u.started[0].program, u.in("tarvel-setup.exe"));
  EXPECT_EQ(u.started[0].args, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  // Made runnable before it is started.
  EXPECT_NE(fs::status(u.in("tarvel-setup.exe")).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(UpdateDownload, SilenceInTheBodyStopsItAndKeepsThePartFile) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  u.site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", support::sha256_hex(generated(300'000))));
  u.site.set("/downloads/tarvel-setup.exe", 302, "", {{"Location", "/stall/body?bytes=300000&after=200000&seconds=6"}});
  auto setup = u.setup();
  setup.read_timeout = 1s;
  auto r = update::install_update_with(setup);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the download stopped: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("the download stopped: ").size());
  const std::string part = u.in("tarvel-setup.exe.part");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_GT(fs::file_size(part), 0u);
  EXPECT_LE(fs::file_size(part), 200'000u);
  EXPECT_EQ(read_file(part), generated(fs::file_size(part)));
  EXPECT_FALSE(fs::exists(u.in("tarvel-setup.exe")));
}

TEST(UpdateDownload, SlowButSteadyDownloadIsNotCutOff) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  // Two and a half seconds in all, never more than a quarter second without data.
  const std::size_t n = 10 * 1000;
  u.site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", support::sha256_hex(generated(n))));
  u.site.set("/downloads/tarvel-setup.exe", 302, "", {{"Location", "/drip?bytes=10000&chunk=1000&interval=250"}});
  auto setup = u.setup();
  setup.read_timeout = 1s;
  auto r = update::install_update_with(setup);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(u.in("tarvel-setup.exe")), generated(n));
}

TEST(UpdateDownload, InstallerThatCannotStartLeavesTheTarget) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  const std::string body = "#!/nonexistent/interpreter\n";
  u.publish("tarvel-setup.exe", body, support::sha256_hex(body));
  auto setup = u.setup();
  setup.spawn = [](const platform::ProcessSpec& spec) { return platform::spawn_process(spec); };
  auto r = update::install_update_with(setup);
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_EQ(r.error(), os_error_text(ERROR_BAD_EXE_FORMAT));  // not a program at all
#else
  EXPECT_EQ(r.error(), tarvel::testing::os_text(tarvel::testing::OsCode::no_file));
#endif
  EXPECT_EQ(read_file(u.in("tarvel-setup.exe")), body);
}

// Run by SetupProgramOutlivesItsCaller in a process of its own: the caller that ends.
TEST(UpdateCaller, InstallsAndEnds) {
  const char* site = std::getenv("TARVEL_UPDATE_CALLER_SITE");
  const char* data = std::getenv("TARVEL_UPDATE_CALLER_DATA");
  if (!site || !data) GTEST_SKIP() << "only run as a helper process";
  update::InstallSetup s = update::InstallSetup::standard();
  update::UpdateAnswerCache cache;
  s.find = [&] {
    update::FeedSource f = update::FeedSource::standard();
    f.site = site;
    f.cache = &cache;
    f.installer_name = [] { return std::string("tarvel-setup.exe"); };
    return update::find_update_from(f, true);
  };
  s.site = site;
  s.data_folder = [&] { return Result<std::string>(std::string(data)); };
  auto r = update::install_update_with(s);
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  std::_Exit(r ? 0 : 1);
}

TEST(UpdateDownload, SetupProgramOutlivesItsCaller) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  const std::string record = u.tmp.path() + "/record";
  fs::create_directories(record);
  const std::string script = fake_installer(record);
  u.publish("tarvel-setup.exe", script, support::sha256_hex(script));

  // The caller is this test program run again with only the helper test.
  const auto caller = tarvel::testing::run_child(
      tarvel::testing::self_program(), {"--gtest_filter=UpdateCaller.InstallsAndEnds"},
      {{"TARVEL_UPDATE_CALLER_SITE", u.site.url()}, {"TARVEL_UPDATE_CALLER_DATA", u.data()}, {"TARVEL_FAKE_INSTALLER", record}});
  ASSERT_TRUE(caller.started);
  ASSERT_EQ(caller.exit_code, 0) << caller.output;
  write_file(record + "/caller-gone", "");

  // The installer was still running after its caller had ended.
  for (int i = 0; i < 200 && !fs::exists(record + "/done"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(record + "/done"));
  EXPECT_EQ(read_file(record + "/args"), "/P\n/UPDATE\n/R\n");
#ifndef _WIN32
  // A session of its own: its session id is its process id.
  std::istringstream session(read_file(record + "/session"));
  long pid = 0, sid = -1;
  session >> pid >> sid;
  EXPECT_EQ(pid, sid);
  EXPECT_NE(sid, static_cast<long>(getsid(0)));
#endif
}

TEST(UpdateFeed, RealRequestsThroughTheSite) {
  UpdateSite u;
  TARVEL_REQUIRE_SITE(u.site);
  const std::string sha(64, 'c');
  // The array form, each element either form.
  u.site.set("/downloads/downloads.json", 200,
             R"(["26.11.2209", [["tarvel.msi", ")" + sha + R"(", 5], {"file": "tarvel-setup.exe", "sha256": ")" + sha +
                 R"(", "bytes": 9}]])");
  auto offer = update::find_update_from(u.feed(), false);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ(**offer, (update::UpdateOffer{"26.11.2209", "tarvel-setup.exe", sha, 9}));
  auto reqs = u.site.requests("/downloads/downloads.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent").second, "TarvelApp/26.11.2208");

  // Kept: no second request.
  ASSERT_TRUE(update::find_update_from(u.feed(), false));
  EXPECT_EQ(u.site.requests("/downloads/downloads.json").size(), 1u);

  // Failures pass through and leave the kept offer alone.
  u.site.set("/downloads/downloads.json", 500, "oops");
  EXPECT_EQ(update::find_update_from(u.feed(), true).error(), u.site.url() + "/downloads/downloads.json answered 500");
  u.site.set("/downloads/downloads.json", 200, R"({"version":"27.0.0","version":"28.0.0"})");
  auto dup = update::find_update_from(u.feed(), true);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `version` at line 1 column")) << dup.error();
  auto kept = update::find_update_from(u.feed(), false);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->version, "26.11.2209");

  // A final status below 400 that is not 200.
  u.site.set("/downloads/downloads.json", 302, "", {{"Location", "/status/204"}});
  EXPECT_EQ(update::find_update_from(u.feed(), true).error(), "the site answered 204");
}

// The public functions on SITE, which the test build points at https://localhost.
TEST(UpdateOnSite, CheckAndInstallThroughThePublicFunctions) {
  TempDir tmp;
  tarvel::testing::set_data_home(platform::utf8_path(tmp.path()));
  tarvel::testing::unset_env("ProgramFiles");
  tarvel::testing::unset_env("ProgramW6432");
  TestSite site(443);
  TARVEL_REQUIRE_SITE(site);
  const std::string record = tmp.path() + "/record";
  fs::create_directories(record);
  tarvel::testing::set_env("TARVEL_FAKE_INSTALLER", record);
  const std::string script = fake_installer(record);
  site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", support::sha256_hex(script), script.size()));
  site.set("/downloads/tarvel-setup.exe", 200, script);

  auto status = update::app_update_check_job();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json(), R"({"available":true,"bytes":)" + std::to_string(script.size()) +
                                   R"(,"current":"26.11.22.08","version":"27.0.0"})");

  auto installed = update::app_update_install_job(nullptr);
  ASSERT_TRUE(installed) << installed.error();
  const std::string target = tmp.path() + "/app.tarvel/update/tarvel-setup.exe";
  EXPECT_EQ(read_file(target), script);
  for (int i = 0; i < 200 && !fs::exists(record + "/args"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(record + "/args"), "/P\n/UPDATE\n/R\n");

  // The forced look of the install saw 27.0.0; now the site offers nothing newer.
  site.set("/downloads/downloads.json", 200, feed_for("tarvel-setup.exe", support::sha256_hex(script), 1, "26.11.2208"));
  EXPECT_EQ(update::install_update().error(), "This is the newest version already.");
  // That forced look replaced the kept answer.
  auto after = update::update_status(false);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to_json(), R"({"available":false,"current":"26.11.22.08"})");
  EXPECT_EQ(site.requests("/downloads/downloads.json").size(), 3u);
  write_file(record + "/caller-gone", "");
  tarvel::testing::unset_env("TARVEL_FAKE_INSTALLER");
}
