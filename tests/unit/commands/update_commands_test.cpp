// The update commands through the real bodies against the local test site as SITE.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/portable.h"
#include "common/test_site.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "support/sha256.h"
#include "unit/commands/recording.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::error_answer;
using testing::json_answer;
using testing::RecordingReply;
using testing::StubApp;

// Builds the downloads.json body: the version plus one tarvel-setup.exe entry with the installer's
// SHA-256 and byte count.
std::string feed(const std::string& version, const std::string& installer) {
  return R"({"version":")" + version + R"(","files":[{"file":"tarvel-setup.exe","sha256":")" +
         support::sha256_hex(installer) + R"(","bytes":)" + std::to_string(installer.size()) + "}]}";
}

#ifdef _WIN32
// The installer on Windows: this test program, which ends at once when started as one.
const bool g_installer_role = [] {
  // Runs during static initialization, before any test: a copy of this program started with
  // /UPDATE exits with 0 at once.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool installer = false;
  for (int i = 1; i < argc; ++i) installer = installer || std::wstring(argv[i]) == L"/UPDATE";
  LocalFree(argv);
  if (installer) ExitProcess(0);
  return false;
}();

std::string installer_program() {
  // Reads this test executable's own bytes so they can be served as the installer download.
  std::ifstream in(platform::utf8_path(testing::self_program()), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
#endif

TEST(UpdateCommands, CheckKeepsItsAnswerAndInstallEndsTheAppOnlyOnceStarted) {
  testing::TempFolder dir("tarvel-commands");
  testing::set_data_home(dir.path());
  testing::set_env("HOME", dir.text());
  testing::unset_env("ProgramFiles");
  testing::unset_env("ProgramW6432");
  commands::set_command_bodies(nullptr);
  auto app = std::make_shared<StubApp>();
  // Each command carries app in its payload together with the StubApp, and the call returns the
  // first answer.
  auto run = [&](std::string command) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(commands::dispatch_command(platform::Call{command, json::Object{{"app", 1}}, app, reply}));
    return reply->wait();
  };

  testing::TestSite site(443);
  TARVEL_REQUIRE_SITE(site);
#ifdef _WIN32
  const std::string installer = installer_program();
#else
  const std::string installer = "#!/bin/sh\nexit 0\n";
#endif
  // The check's available:false answer shows that 26.11.2208 in the feed counts as no newer than
  // the running version.
  site.set("/downloads/downloads.json", 200, feed("26.11.2208", installer));
  site.set("/downloads/tarvel-setup.exe", 200, installer);

  const Answer newest = json_answer(R"({"available":false,"current":"26.11.22.08"})");
  EXPECT_EQ(run("app_update_check"), newest);
  EXPECT_EQ(run("app_update_check"), newest);  // from the kept answer
  // Two checks made one feed request, so the second answer came from the kept one.
  EXPECT_EQ(site.requests("/downloads/downloads.json").size(), 1u);

  // Nothing newer: refused, and the application keeps running.
  EXPECT_EQ(run("app_update_install"), error_answer("This is the newest version already."));
  // The pause gives a late exit time to show in exit_code.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(app->exit_code, -1);

  site.set("/downloads/downloads.json", 200, feed("27.0.0", installer));
  // With 27.0.0 in the feed, the install is accepted.
  EXPECT_EQ(run("app_update_install"),
            json_answer(R"({"message":"Installing the update - Tarvel will start again.","ok":true})"));
  auto answered = std::chrono::steady_clock::now();
  while (app->exit_code == -1 && std::chrono::steady_clock::now() - answered < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app->exit_code, 0);
}

}  // namespace
}  // namespace tarvel
