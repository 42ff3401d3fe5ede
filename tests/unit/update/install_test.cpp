#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/portable.h"
#include "platform/os/system.h"
#include "platform/os/utf8_path.h"
#include "update/install.h"

using namespace tarvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() : path_(tarvel::testing::make_temp_folder("tarvel-update")), text_(platform::path_utf8(path_)) {}
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return text_; }

 private:
  fs::path path_;
  std::string text_;
};

struct RecordingApp : platform::App {
  std::atomic<int> code{-1};
  std::chrono::steady_clock::time_point at;
  bool focus_window(const std::string&) override { return false; }
  Result<void> build_window(const platform::WindowSpec&) override { return ok(); }
  void exit(int c) override {
    at = std::chrono::steady_clock::now();
    code = c;
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
};

update::InstallSetup offline_setup(const std::string& data, std::optional<update::UpdateOffer> offer) {
  update::InstallSetup s;
  s.find = [offer] { return Result<std::optional<update::UpdateOffer>>(offer); };
  s.site = "https://127.0.0.1:1";  // nothing listens there
  s.data_folder = [data] { return Result<std::string>(data); };
  s.program_path = [] { return Result<std::string>("/opt/tarvel/tarvel"); };
  s.spawn = [](const platform::ProcessSpec&) -> Result<void> { return fail("must not start"); };
  return s;
}

// What cmd runs for "/S ... /C <rest>": a rest that begins with a quote loses that quote and
// the last one.
std::string cmd_runs(std::string_view command_line) {
  std::string rest(command_line.substr(command_line.find("/C ") + 3));
  if (!rest.empty() && rest.front() == '"') {
    rest.erase(0, 1);
    if (auto last = rest.rfind('"'); last != std::string::npos) rest.erase(last, 1);
  }
  return rest;
}

// The usual quoting of one argument in a child's command line: each quote becomes \".
std::string usual_quoting(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

#ifdef _WIN32
// This test program also stands in for msiexec and for the program that a hand-over starts
// again: started with TARVEL_FAKE_HANDOVER set, it notes its command line and working folder
// in "<itself>.ran" and ends with 0, as a successful install does.
const bool g_handover_stand_in = [] {
  if (!std::getenv("TARVEL_FAKE_HANDOVER")) return false;
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring folder(32768, L'\0');
  folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  const fs::path ran(self + L".ran");
  {
    std::ofstream out(fs::path(ran).concat(L".tmp"), std::ios::binary);
    out << tarvel::testing::narrow(GetCommandLineW()) << "\n" << tarvel::testing::narrow(folder) << "\n";
  }
  std::error_code ec;
  fs::rename(fs::path(ran).concat(L".tmp"), ran, ec);  // whole, for the test that waits for it
  ExitProcess(0);
}();
#endif

TEST(MsiexecLine, InterpreterGetsTheLineAsItStandsWithNoPathInIt) {
  const std::string line = update::msiexec_line();
  EXPECT_EQ(line,
            R"("!TARVEL_UPDATE_MSIEXEC!" /i "!TARVEL_UPDATE_PACKAGE!" /passive /norestart && )"
            R"(start "" "!TARVEL_UPDATE_PROGRAM!")");

  // Delayed expansion on, the extra quotes taken off by /S: exactly the line is run.
  const std::string cmdline = update::msiexec_command_line();
  ASSERT_TRUE(cmdline.starts_with("cmd /S /V:ON /C "));
  EXPECT_EQ(cmd_runs(cmdline), line);
  // The usual quoting would hand msiexec \" sequences instead.
  EXPECT_NE(cmd_runs("cmd /S /V:ON /C " + usual_quoting(line)), line);
}

TEST(InstallerProcess, TwoFormsByExactExtension) {
  const std::string target = "/d/up %OS% !x! ^&/tarvel.msi";
  auto msi = update::installer_process(target, "/opt/Tarvel %OS%/tarvel", "/sys");
  EXPECT_EQ(msi.program, "cmd");
  EXPECT_EQ(msi.args, (std::vector<std::string>{"/S", "/V:ON", "/C", "\"" + update::msiexec_line() + "\""}));
  EXPECT_TRUE(msi.detached);
  EXPECT_EQ(msi.windows_command_line, update::msiexec_command_line());
  // The paths only as the variables' values, as they stand; msiexec from the system folder;
  // the program by its file name in its own folder, where the interpreter starts.
  EXPECT_EQ(msi.env, (std::vector<std::pair<std::string, std::string>>{
                         {"TARVEL_UPDATE_MSIEXEC", platform::utf8_path_join("/sys", platform::program_file_name("msiexec"))},
                         {"TARVEL_UPDATE_PACKAGE", target},
                         {"TARVEL_UPDATE_PROGRAM", platform::utf8_path_join(".", "tarvel")}}));
  EXPECT_EQ(msi.work_folder, "/opt/Tarvel %OS%");

  auto setup = update::installer_process("/d/update/tarvel-setup.exe", "/opt/tarvel/tarvel", "/sys");
  EXPECT_EQ(setup.program, "/d/update/tarvel-setup.exe");
  EXPECT_EQ(setup.args, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  EXPECT_TRUE(setup.detached);
  EXPECT_TRUE(setup.windows_command_line.empty());
  EXPECT_TRUE(setup.env.empty());

  EXPECT_TRUE(update::is_msi("x/tarvel.msi"));
  EXPECT_FALSE(update::is_msi("x/tarvel.MSI"));
  EXPECT_FALSE(update::is_msi("x/.msi"));
  EXPECT_FALSE(update::is_msi("x.msi/tarvel"));
}

#ifdef _WIN32
// The real hand-over through the system's cmd: started from a folder that holds an msiexec.exe,
// with the program in a folder whose name cmd could expand, and the package in one with the
// characters cmd reads as operators.
TEST(InstallerHandover, RunsTheSystemFoldersMsiexecThenTheProgramFromItsOwnFolder) {
  TempDir tmp;
  const fs::path root = platform::utf8_path(tmp.path());
  const fs::path system = root / "system", caller = root / "caller", program_folder = root / "Tarvel %OS%";
  const fs::path self = platform::utf8_path(tarvel::testing::self_program());
  auto place = [&](const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(self, to, ec);
    if (ec) fs::copy_file(self, to);
  };
  place(system / "msiexec.exe");
  // A bare name would be found in the caller's folder, or in the one the interpreter starts in.
  place(caller / "cmd.exe");
  place(caller / "msiexec.exe");
  place(program_folder / "msiexec.exe");
  place(program_folder / "tarvel.exe");
  const std::string target = platform::path_utf8(root / "up!date & co^" / "tarvel.msi");

  auto spec = update::installer_process(target, platform::path_utf8(program_folder / "tarvel.exe"),
                                        platform::path_utf8(system));
  spec.env.emplace_back("TARVEL_FAKE_HANDOVER", "1");
  const fs::path before = fs::current_path();
  fs::current_path(caller);
  auto started = platform::spawn_process(spec);
  fs::current_path(before);
  ASSERT_TRUE(started) << started.error();

  const fs::path again = fs::path(program_folder / "tarvel.exe").concat(".ran");
  for (int i = 0; i < 400 && !fs::exists(again); ++i) std::this_thread::sleep_for(50ms);
  // Each record: the command line, then the working folder.
  auto record = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line, folder;
    std::getline(in, line);
    std::getline(in, folder);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return std::pair(line, folder);
  };
  const auto msiexec = record(fs::path(system / "msiexec.exe").concat(".ran"));
  EXPECT_EQ(msiexec.first, "\"" + platform::path_utf8(system / "msiexec.exe") + "\" /i \"" + target + "\" /passive /norestart");
  EXPECT_FALSE(fs::exists(fs::path(caller / "cmd.exe").concat(".ran")));
  EXPECT_FALSE(fs::exists(fs::path(caller / "msiexec.exe").concat(".ran")));
  EXPECT_FALSE(fs::exists(fs::path(program_folder / "msiexec.exe").concat(".ran")));
  ASSERT_TRUE(fs::exists(again)) << "the program was not started again";
  const auto program = record(again);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(platform::utf8_path(program.second), program_folder, ec)) << program.second;
}
#endif

TEST(InstallUpdate, FailsBeforeTheDownloadWithoutTouchingTheDisk) {
  TempDir tmp;
  const std::string data = tmp.path() + "/app.tarvel";

  auto none = offline_setup(data, std::nullopt);
  EXPECT_EQ(update::install_update_with(none).error(), "This is the newest version already.");
  EXPECT_FALSE(fs::exists(data));

  auto feed_fails = offline_setup(data, std::nullopt);
  feed_fails.find = [] { return Result<std::optional<update::UpdateOffer>>(fail("https://x answered 503")); };
  EXPECT_EQ(update::install_update_with(feed_fails).error(), "https://x answered 503");

  const update::UpdateOffer offer{"27.0.0", "tarvel-setup.exe", std::string(64, 'a'), 1};
  auto no_home = offline_setup(data, offer);
  no_home.data_folder = [] { return Result<std::string>(fail("no home folder")); };
  EXPECT_EQ(update::install_update_with(no_home).error(), "no home folder");
  EXPECT_FALSE(fs::exists(data));

  // A file where the data folder should be: the system's text.
  std::ofstream(tmp.path() + "/blocked") << "x";
  auto blocked = offline_setup(tmp.path() + "/blocked/app.tarvel", offer);
  EXPECT_EQ(update::install_update_with(blocked).error(), tarvel::testing::os_text(tarvel::testing::OsCode::not_folder));
}

TEST(InstallUpdate, DownloadThatCannotConnectDidNotStart) {
  TempDir tmp;
  const std::string data = tmp.path() + "/app.tarvel";
  auto s = offline_setup(data, update::UpdateOffer{"27.0.0", "tarvel-setup.exe", std::string(64, 'a'), 1});
  auto r = update::install_update_with(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the download did not start: ")) << r.error();
  EXPECT_TRUE(fs::is_directory(data + "/update"));
  EXPECT_TRUE(fs::is_empty(data + "/update"));
}

TEST(InstallUpdate, TestBuildsShortenTheReadTimeOut) {
  tarvel::testing::set_env("TARVEL_TEST_READ_TIMEOUT_MS", "1500");
  EXPECT_EQ(update::InstallSetup::standard().read_timeout, 1500ms);
  tarvel::testing::unset_env("TARVEL_TEST_READ_TIMEOUT_MS");
  EXPECT_EQ(update::InstallSetup::standard().read_timeout, 60s);
}

TEST(InstallUpdate, SecondCallWhileOneRunsIsRefusedAtOnce) {
  TempDir tmp;
  std::promise<void> entered, release;
  auto slow = offline_setup(tmp.path(), std::nullopt);
  slow.find = [&] {
    entered.set_value();
    release.get_future().wait();
    return Result<std::optional<update::UpdateOffer>>(std::nullopt);
  };
  auto first = std::async(std::launch::async, [&] { return update::install_update_with(slow); });
  entered.get_future().wait();
  EXPECT_EQ(update::install_update_with(offline_setup(tmp.path(), std::nullopt)).error(),
            "an update is already being installed");
  release.set_value();
  EXPECT_EQ(first.get().error(), "This is the newest version already.");
  // Once the first has ended, calls go through again.
  EXPECT_EQ(update::install_update_with(offline_setup(tmp.path(), std::nullopt)).error(),
            "This is the newest version already.");
}

TEST(ExitAfterUpdate, EndsTheAppWithZeroAfter400msAndLetsTheHandleGo) {
  auto app = std::make_shared<RecordingApp>();
  std::weak_ptr<RecordingApp> weak = app;
  const auto start = std::chrono::steady_clock::now();
  std::thread t(update::exit_after_update, platform::AppHandle(app));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app->code.load(), -1);
  t.join();
  EXPECT_EQ(app->code.load(), 0);
  EXPECT_GE(app->at - start, 400ms);
  app.reset();
  EXPECT_TRUE(weak.expired());
}
