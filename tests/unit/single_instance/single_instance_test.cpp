#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>

using namespace tarvel::platform;

TEST(SecondStartPayload, EncodesFolderThenNulAndEachArgument) {
  EXPECT_EQ(encode_second_start("/home/u", {"tarvel"}), std::string("/home/u\0tarvel", 14));
  EXPECT_EQ(encode_second_start("", {"tarvel", "--module", "demo"}), std::string("\0tarvel\0--module\0demo", 21));
  EXPECT_EQ(encode_second_start("/w", {}), "/w");
}

TEST(SecondStartPayload, RoundTripsThroughTheCurrentForm) {
  std::vector<std::string> args = {"/opt/tarvel", "--module", "a.b", "", "x y"};
  auto m = decode_second_start(SECOND_START_DATA, encode_second_start("/cwd", args));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (SecondStart{"/cwd", args}));
}

TEST(SecondStartPayload, DecodesTheTable) {
  struct Case {
    std::uint64_t dw;
    std::string payload;
    std::optional<SecondStart> want;
  };
  const Case cases[] = {
      // No NUL: the whole text is the folder, no arguments.
      {1543, "/only/folder", SecondStart{"/only/folder", {}}},
      {1543, "", SecondStart{"", {}}},
      {1543, std::string("/f\0a\0\0b", 7), SecondStart{"/f", {"a", "", "b"}}},
      // Bad UTF-8 becomes U+FFFD, one per broken sequence.
      {1543, std::string("/f\0\xff\xe2\x82", 6), SecondStart{"/f", {"\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      // The older form: up to the first NUL, "|" between the items.
      {1542, "/f|tarvel|--module|m", SecondStart{"/f", {"tarvel", "--module", "m"}}},
      {1542, std::string("/f|tarvel\0|ignored", 18), SecondStart{"/f", {"tarvel"}}},
      {1542, "/f", SecondStart{"/f", {}}},
      {0, "/f", std::nullopt},
      {1544, std::string("/f\0a", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_second_start(c.dw, c.payload), c.want) << c.dw << " " << c.payload;
  }
}

TEST(Utf8Lossy, ReplacesMaximalBadSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead is bad on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tarvel::support::utf8_lossy(in), want);
}

class InstanceTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvel-si-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(InstanceTransport, LaterStartDeliversAndIsAnswered) {
  std::mutex m;
  std::vector<SecondStart> got;
  auto server = InstanceServer::listen(dir_ + "/app.tarvel-sic", [&](SecondStart s) {
    std::lock_guard lock(m);
    got.push_back(std::move(s));
  });
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(send_to_running_instance(dir_ + "/app.tarvel-sic", SECOND_START_DATA,
                                       encode_second_start("/w", {"tarvel", "--module", "x"})));
  EXPECT_TRUE(send_to_running_instance(dir_ + "/app.tarvel-sic", 7, "ignored"));
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (SecondStart{"/w", {"tarvel", "--module", "x"}}));
}

TEST_F(InstanceTransport, NoInstanceGivesUpAfterTheTries) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_to_running_instance(dir_ + "/none-sic", SECOND_START_DATA, "x", {5, std::chrono::milliseconds(20)}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(InstanceTransport, TheLockAdmitsOneHolder) {
  std::string lock = dir_ + "/app.tarvel-sim";
  EXPECT_TRUE(take_instance_lock(lock));
  // flock is per open file: a second open in the same process contends like another process.
  EXPECT_FALSE(take_instance_lock(lock));
  // A lock file that cannot be made at all does not stop the start.
  EXPECT_TRUE(take_instance_lock(dir_ + "/missing/folder/x-sim"));
}

TEST_F(InstanceTransport, PathsLiveInTheRuntimeFolder) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto p = instance_paths("app.tarvel");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lock, dir_ + "/app.tarvel-sim");
  EXPECT_EQ(p->socket, dir_ + "/app.tarvel-sic");
}
