/*
 * Fixture base that gives each test its own temporary data folder and sends commands through the
 * dispatcher, handing back the first answer that the reply channel records.
 */
#pragma once
// Commands run through the dispatcher with the real bodies, against a data folder of the
// test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/portable.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "platform/os/utf8_path.h"
#include "unit/commands/recording.h"

namespace tarvel::testing {

class RealBodiesTest : public ::testing::Test {
 protected:
  // XDG_DATA_HOME, HOME and APPDATA all point at the temp folder, so data lands there whichever
  // variable the platform reads; set_command_bodies(nullptr) runs before each test.
  void SetUp() override {
    dir_ = platform::path_utf8(make_temp_folder("tarvel-commands"));
    set_env("XDG_DATA_HOME", dir_);
    set_env("HOME", dir_);
    set_env("APPDATA", dir_);
    commands::set_command_bodies(nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(platform::utf8_path(dir_)); }

  Answer run(std::string command, platform::Payload payload = json::Object{}, platform::AppHandle app = nullptr) {
    auto reply = std::make_shared<RecordingReply>();
    // dispatch_command must accept the call before the answer is awaited.
    EXPECT_TRUE(commands::dispatch_command(platform::Call{command, std::move(payload), std::move(app), reply}));
    return reply->wait();
  }

  std::string dir_;
};

}  // namespace tarvel::testing
