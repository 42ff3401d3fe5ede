// The module commands through the real bodies, in a temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "lib/modules/registry.h"
#include "common/portable.h"
#include "unit/commands/real_bodies_test.h"
#include "unit/commands/recording.h"

namespace tarvel {
namespace {

using testing::Answer;
using testing::error_answer;
using testing::json_answer;
using testing::RecordingReply;
using testing::StubApp;

// Fixture that runs module commands with a StubApp as the application, so the windows open_module
// builds are recorded in app_->built.
class ModuleCommands : public testing::RealBodiesTest {
 protected:
  Answer run(std::string command, platform::Payload payload = json::Object{}) {
    return RealBodiesTest::run(std::move(command), std::move(payload), app_);
  }

  // Writes an installed-module record straight to disk, creating its folder first, so the commands
  // see the module as installed without going through install_module.
  void install_record(const modules::Installed& r) {
    auto folder = modules::module_folder(r.id);
    ASSERT_TRUE(folder) << folder.error();
    std::filesystem::create_directories(*folder);
    auto w = modules::write_module(r);
    ASSERT_TRUE(w) << w.error();
  }

  std::shared_ptr<StubApp> app_ = std::make_shared<StubApp>();
};

TEST_F(ModuleCommands, ListOpenAndUninstall) {
  // A fresh data folder holds no modules, so the list is an empty JSON array.
  EXPECT_EQ(run("installed_modules"), json_answer("[]"));
  modules::Installed r{"tool.one", "Tool One", "app", "1.2", "https://localhost", "https://localhost/u",
              "https://localhost/start", "secret", ""};
  install_record(r);
  // A raw body instead of JSON still gets the list; each entry carries only id, kind, name and
  // version.
  EXPECT_EQ(run("installed_modules", platform::RawBody{"x", {}}),
            json_answer(R"([{"id":"tool.one","kind":"app","name":"Tool One","version":"1.2"}])"));

  // A module that is not a game opens in its own window; a second call brings it forward.
  EXPECT_EQ(run("open_module", json::Object{{"id", "tool.one"}, {"app", "ignored"}}), json_answer("null"));
  EXPECT_EQ(run("open_module", json::Object{{"id", "tool.one"}}), json_answer("null"));
  {
    std::lock_guard lk(app_->m);
    // Only one window was built, because the second open_module found its label through
    // focus_window. The label is m- followed by the id with its dot turned into an underscore.
    ASSERT_EQ(app_->built.size(), 1u);
    EXPECT_EQ(app_->built[0].label, "m-tool_one");
    EXPECT_EQ(app_->built[0].url, "https://localhost/start");
    EXPECT_EQ(app_->built[0].title, "Tool One");
  }

  EXPECT_EQ(run("uninstall_module", json::Object{{"id", "tool.one"}}), json_answer(R"({"ok":true})"));
  EXPECT_EQ(run("installed_modules"), json_answer("[]"));
  // After uninstall, opening by id gives a not-installed error, while an id with a path step is
  // refused as malformed.
  EXPECT_EQ(run("open_module", json::Object{{"id", "tool.one"}}), error_answer("tool.one is not installed"));
  EXPECT_EQ(run("open_module", json::Object{{"id", "../x"}}), error_answer("not a module id: ../x"));
}

TEST_F(ModuleCommands, UndecodableInstallRequestMakesNoModuleFolder) {
  json::Object request{{"id", "game1"}, {"name", "G"}, {"kind", "game"}, {"version", "1"},
                       {"site", "https://localhost"}, {"url", "https://localhost/u"},
                       {"start", "https://localhost/s"}, {"icon", "https://localhost/i.png"}};  // no token
  // The request lacks token, so decoding the module argument fails and names the missing field.
  EXPECT_EQ(run("install_module", json::Object{{"module", request}}),
            error_answer("invalid args `module` for command `install_module`: missing field `token`"));
  EXPECT_EQ(run("install_module", json::Object{}),
            error_answer("invalid args `module` for command `install_module`: command install_module missing required key module"));
  // Decoding fails before anything is written, so no module folder appears under the data folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/app.tarvel/modules/game1"));
}

}  // namespace
}  // namespace tarvel
