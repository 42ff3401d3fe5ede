#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/portable.h"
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

// What cmd runs for "/C <rest>" without /S: a rest that begins with a quote loses that quote
// and the last one (the exception for one quoted program name needs exactly two quotes).
std::string cmd_runs(std::string_view command_line) {
  std::string rest(command_line.substr(command_line.find("/C ") + 3));
  if (!rest.empty() && rest.front() == '"' && std::count(rest.begin(), rest.end(), '"') != 2) {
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

TEST(MsiexecLine, InterpreterGetsTheLineAsItStands) {
  const std::string target = R"(C:\Users\Ann Lee\AppData\Roaming\app.tarvel\update\tarvel.msi)";
  const std::string program = R"(C:\Program Files\Tarvel\tarvel.exe)";
  const std::string line = update::msiexec_line(target, program);
  EXPECT_EQ(line,
            R"(msiexec /i "C:\Users\Ann Lee\AppData\Roaming\app.tarvel\update\tarvel.msi" /passive /norestart && )"
            R"(start "" "C:\Program Files\Tarvel\tarvel.exe")");
  EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 6);

  // The command line carries the line unescaped after "/C ": cmd takes a remainder that does
  // not begin with a quote as it is, so this is exactly what the interpreter runs.
  const std::string cmdline = update::msiexec_command_line(target, program);
  ASSERT_TRUE(cmdline.starts_with("cmd /C "));
  EXPECT_EQ(cmdline.substr(7), line);
  EXPECT_EQ(cmd_runs(cmdline), line);
  // The usual quoting would hand msiexec \" sequences instead.
  EXPECT_NE(cmd_runs("cmd /C " + usual_quoting(line)), line);
}

TEST(InstallerProcess, TwoFormsByExactExtension) {
  auto msi = update::installer_process("/d/update/tarvel.msi", "/opt/tarvel/tarvel");
  EXPECT_EQ(msi.program, "cmd");
  EXPECT_EQ(msi.args, (std::vector<std::string>{
                          "/C", R"(msiexec /i "/d/update/tarvel.msi" /passive /norestart && start "" "/opt/tarvel/tarvel")"}));
  EXPECT_TRUE(msi.detached);
  EXPECT_EQ(msi.windows_command_line, update::msiexec_command_line("/d/update/tarvel.msi", "/opt/tarvel/tarvel"));
  EXPECT_TRUE(msi.env.empty());
  EXPECT_TRUE(msi.work_folder.empty());

  auto setup = update::installer_process("/d/update/tarvel-setup.exe", "/opt/tarvel/tarvel");
  EXPECT_EQ(setup.program, "/d/update/tarvel-setup.exe");
  EXPECT_EQ(setup.args, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  EXPECT_TRUE(setup.detached);
  EXPECT_TRUE(setup.windows_command_line.empty());

  EXPECT_TRUE(update::is_msi("x/tarvel.msi"));
  EXPECT_FALSE(update::is_msi("x/tarvel.MSI"));
  EXPECT_FALSE(update::is_msi("x/.msi"));
  EXPECT_FALSE(update::is_msi("x.msi/tarvel"));
}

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
