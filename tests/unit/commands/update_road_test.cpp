// The update commands through the real bodies against the local test site as SITE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

// Body for downloads.json: the version and one tarvel-setup.exe entry with the installer's SHA-256
// and length.
std::string feed(const std::string& version, const std::string& installer) {
  return R"({"version":")" + version + R"(","files":[{"file":"tarvel-setup.exe","sha256":")" +
         support::sha256_hex(installer) + R"(","bytes":)" + std::to_string(installer.size()) + "}]}";
}

TEST(UpdateRoad, CheckKeepsItsAnswerAndInstallEndsTheAppOnlyOnceStarted) {
  // mkdtemp replaces XXXXXX with a unique suffix and creates the folder, which then serves as both
  // home and data folder for the test.
  char tmpl[] = "/tmp/tarvel-commands-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("ProgramFiles");
  ::unsetenv("ProgramW6432");
  commands::set_command_bodies(nullptr);
  auto app = std::make_shared<StubApp>();
  auto run = [&](std::string command) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_TRUE(commands::dispatch_command(platform::Call{command, json::Object{{"app", 1}}, app, reply}));
    return reply->wait();
  };

  testing::TestSite site(443);
  // The test can't go on without the local site listening on 443.
  ASSERT_TRUE(site.ok()) << site.error();
  // A shell script that exits 0 is served as the downloaded installer.
  const std::string installer = "#!/bin/sh\nexit 0\n";
  site.set("/downloads/downloads.json", 200, feed("26.11.2208", installer));
  site.set("/downloads/tarvel-setup.exe", 200, installer);

  // The expected check answer: no update, with the running version as current.
  const Answer newest = json_answer(R"({"available":false,"current":"26.11.22.08"})");
  EXPECT_EQ(run("app_update_check"), newest);
  EXPECT_EQ(run("app_update_check"), newest);  // from the kept answer
  // Two checks made one feed request, so the second answer came from the kept one.
  EXPECT_EQ(site.requests("/downloads/downloads.json").size(), 1u);

  // Nothing newer: refused, and the application keeps running.
  EXPECT_EQ(run("app_update_install"), error_answer("This is the newest version already."));
  // The pause lets any late exit show in exit_code.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(app->exit_code, -1);

  site.set("/downloads/downloads.json", 200, feed("27.0.0", installer));
  EXPECT_EQ(run("app_update_install"),
            json_answer(R"({"message":"Installing the update - Tarvel will start again.","ok":true})"));
  // The exit comes after the answer, so the test polls for up to 10 s.
  auto answered = std::chrono::steady_clock::now();
  while (app->exit_code == -1 && std::chrono::steady_clock::now() - answered < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app->exit_code, 0);
  // Removes the folder that mkdtemp made.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvel
