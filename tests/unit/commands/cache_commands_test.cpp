// The cache commands end to end through the real jobs, in a temporary data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cache/meta.h"
#include "cache/store.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "support/sha256.h"
#include "common/portable.h"
#include "unit/commands/real_bodies_test.h"
#include "unit/commands/recording.h"

namespace tarvel {
namespace {

using testing::Answer;
using testing::bytes_answer;
using testing::error_answer;
using testing::json_answer;
using testing::RecordingReply;

class CacheCommands : public testing::RealBodiesTest {
 protected:
  void TearDown() override {
    run("mw_cache_clear");  // also resets the process's running count
    RealBodiesTest::TearDown();
  }

  Answer put(std::string body, std::string header) {
    return run("mw_cache_put", platform::RawBody{std::move(body), {{"x-tq-meta", std::move(header)}}});
  }
};

TEST_F(CacheCommands, PutThenGetGivesTheCacheAnswer) {
  const std::string body("\0\x01 body \xFF", 9);
  // The page percent-encodes the Meta JSON.
  EXPECT_EQ(put(body, "%7B%22url%22%3A%22%2Flib%2Fmw%2Fa.js%3Fv%3D1%22%2C%22type%22%3A%22text%2Fjavascript%22%2C"
                      "%22etag%22%3A%22%5C%22e1%5C%22%22%7D"),
            json_answer("null"));

  Answer a = run("mw_cache_get", json::Object{{"url", "/lib/mw/a.js?v=1"}});
  ASSERT_EQ(a.kind, Answer::Bytes);
  ASSERT_GE(a.text.size(), 4u);
  auto* p = reinterpret_cast<const unsigned char*>(a.text.data());
  std::size_t n = p[0] | p[1] << 8 | p[2] << 16 | std::size_t(p[3]) << 24;
  ASSERT_EQ(a.text.size(), 4 + n + body.size());
  auto meta = cache::parse_meta(a.text.substr(4, n));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->url, "/lib/mw/a.js?v=1");
  EXPECT_EQ(meta->type, "text/javascript");
  EXPECT_EQ(meta->etag, "\"e1\"");
  EXPECT_EQ(meta->sha, support::sha256_hex(body));
  EXPECT_EQ(a.text.substr(4 + n), body);

  // A miss and a key that is not a cache address are empty answers, not failures.
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "/lib/mw/other.js"}}), bytes_answer(""));
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "/elsewhere"}}), bytes_answer(""));
  EXPECT_EQ(put("x", R"({"url":"/elsewhere"})"), error_answer("/elsewhere is not a MW address"));
}

TEST_F(CacheCommands, MissingInfoAndClear) {
  ASSERT_EQ(put("abc", R"({"url":"/lib/mw/x"})"), json_answer("null"));
  const std::string stored = support::sha256_hex("abc"), absent(64, 'a');
  EXPECT_EQ(run("mw_cache_missing", json::Object{{"hashes", json::Array{stored, absent, "nothex", absent}}}),
            json_answer("[\"" + absent + "\",\"" + absent + "\"]"));
  EXPECT_EQ(run("mw_cache_info", platform::RawBody{"ignored", {}}), json_answer(R"({"bytes":3,"files":1,"max":4294967296})"));
  EXPECT_EQ(run("mw_cache_clear", json::Object{{"x", 1}}), json_answer("null"));
  EXPECT_EQ(run("mw_cache_info"), json_answer(R"({"bytes":0,"files":0,"max":4294967296})"));
  EXPECT_EQ(run("mw_cache_get", json::Object{{"url", "/lib/mw/x"}}), bytes_answer(""));
}

TEST_F(CacheCommands, NotesBeyondTwentyThousandAreDecodedButNotUsed) {
  // Wine reads the whole folder for every new name (Windows names ignore case), so 20,000
  // new files in one folder take most of an hour there.
  if (testing::running_under_wine()) GTEST_SKIP() << "20,000 new files in one folder are too slow under Wine";
  json::Array notes;
  for (int i = 0; i < 25000; ++i)
    notes.push_back(json::Array{"/lib/mw/n/" + std::to_string(i), support::sha256_hex(std::to_string(i)), "image/png"});
  // Entries the store cannot use are passed over without a failure.
  notes[3] = json::Array{"/lib/mw/n/3", "NOT-A-HASH", "image/png"};
  notes[4] = json::Array{"/outside", std::string(64, 'b'), "image/png"};
  EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", notes}}), json_answer("null"));
  EXPECT_TRUE(cache::read_meta("/lib/mw/n/0"));
  EXPECT_FALSE(cache::read_meta("/lib/mw/n/3"));
  EXPECT_TRUE(cache::read_meta("/lib/mw/n/19999"));
  EXPECT_FALSE(cache::read_meta("/lib/mw/n/20000"));
  EXPECT_EQ(cache::read_meta("/lib/mw/n/19999")->sha, support::sha256_hex("19999"));

  // A faulty 20,001st entry refuses the whole call before anything is written.
  run("mw_cache_clear");
  notes[20000] = json::Array{"/lib/mw/n/20000", "x"};
  EXPECT_EQ(run("mw_cache_note", json::Object{{"notes", notes}}),
            error_answer("invalid args `notes` for command `mw_cache_note`: invalid length 2, expected a tuple of size 3"));
  EXPECT_FALSE(cache::read_meta("/lib/mw/n/0"));
}

}  // namespace
}  // namespace tarvel
