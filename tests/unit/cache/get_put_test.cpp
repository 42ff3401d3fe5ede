#include "cache/get_put.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <filesystem>
#include <map>

#include "cache/ops.h"
#include "cache/store.h"
#include "cache_env.h"
#include "platform/os/files.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::CacheTest;
using testing::current_count;
using testing::meta_for;
using testing::slurp;
using testing::spit;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t GiB = 1ULL << 30;

struct Answer {
  std::string json;
  std::string body;
};

Answer split_answer(const std::string& reply) {
  EXPECT_GE(reply.size(), 4u);
  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  const std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  EXPECT_LE(4 + n, reply.size());
  return {reply.substr(4, n), reply.substr(4 + n)};
}

Clock::time_point modified_of(const std::string& path) {
  Clock::time_point t{};
  platform::list_files(fs::path(path).parent_path(), [&](platform::FolderEntry&& e) {
    if (e.name == fs::path(path).filename()) t = e.modified;
  });
  return t;
}

// A sparse file: its size counts without its bytes taking room.
void sparse(const std::string& path, std::uint64_t size, Clock::time_point modified) {
  spit(path, "");
  fs::resize_file(path, size);
  ASSERT_TRUE(platform::set_modified(path, modified));
}

TEST_F(CacheTest, PutThenGetAnswersWithMetaAndBody) {
  cache::Meta m = meta_for("/lib/mw/obj?v=1", "model/gltf", "\"e1\"", true);
  m.sha = std::string(64, '0');  // whatever came with the request is replaced
  const std::string body("body\0bytes", 10);
  ASSERT_TRUE(cache::cache_put(m, body));

  const std::string sha = support::sha256_hex(body);
  EXPECT_EQ(slurp(blobs_dir() + "/" + sha), body);
  cache::Meta want = m;
  want.sha = sha;
  const std::string reply = cache::mw_cache_get_job(m.url);
  const Answer a = split_answer(reply);
  EXPECT_EQ(a.json, cache::meta_to_json(want));
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(reply.size(), 4 + a.json.size() + body.size());

  auto hit = cache::cache_get(m.url);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->meta, want);
  EXPECT_EQ(hit->body, body);
}

TEST_F(CacheTest, EmptyBodyIsStoredAsAnEmptyFile) {
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/godot/empty"), ""));
  const std::string path = blobs_dir() + "/" + support::sha256_hex("");
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  const std::string reply = cache::mw_cache_get_job("/lib/godot/empty");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.size(), 4 + split_answer(reply).json.size());
}

TEST_F(CacheTest, PutOfANonKeyFailsAndStoresNothing) {
  for (std::string url : std::vector<std::string>{"/other/x", "", "/lib/mw"}) {
    auto r = cache::cache_put(meta_for(url), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), url + " is not a MW address");
  }
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_FALSE(current_count());
}

TEST_F(CacheTest, GetMissesWithNoBytes) {
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/stored"), "abc"));
  // A meta file naming a body that is not stored, and one whose sha is no hash.
  cache::Meta orphan = meta_for("/lib/mw/orphan");
  orphan.sha = std::string(64, 'b');
  ASSERT_TRUE(cache::write_meta(orphan));
  cache::Meta bad = meta_for("/lib/mw/bad-sha");
  bad.sha = "../../etc/passwd";
  ASSERT_TRUE(cache::write_meta(bad));

  for (std::string key : std::vector<std::string>{"/other/stored", "/lib/mw/never", "/lib/mw/orphan", "/lib/mw/bad-sha",
                          "/lib/mw/stored" + std::string(2000, 'x')}) {
    EXPECT_EQ(cache::mw_cache_get_job(key), "") << key.substr(0, 30);
    EXPECT_FALSE(cache::cache_get(key));
  }
  EXPECT_TRUE(fs::exists(*cache::meta_path("/lib/mw/orphan")));  // a miss keeps the meta file

  // A body replaced by a folder reads as a miss.
  const std::string path = blobs_dir() + "/" + support::sha256_hex("abc");
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_EQ(cache::mw_cache_get_job("/lib/mw/stored"), "");
}

TEST_F(CacheTest, FeedFlagSurvivesOnlyAnUnchangedBody) {
  const std::string body = "feed body";
  const std::string h = support::sha256_hex(body);
  struct Case {
    const char* name;
    bool noted;         // a note for the key with hash h first
    bool request_feed;  // feed in the put's Meta
    std::string put;    // the body put
    bool want;
  };
  const Case cases[] = {
      {"noted, same body", true, false, body, true},
      {"noted, other body", true, true, "other", false},
      {"no meta, request true", false, true, body, true},
      {"no meta, request false", false, false, body, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string key = "/lib/mw/feed" + std::to_string(i++);
    if (c.noted) {
      ASSERT_TRUE(cache::cache_note(key, h, "image/png"));
    }
    ASSERT_TRUE(cache::cache_put(meta_for(key, "t", "", false, c.request_feed), c.put));
    auto m = cache::read_meta(key);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->feed, c.want) << c.name;
    EXPECT_EQ(m->type, "t") << c.name;
  }
  // A put over a put's Meta (feed false) stays false even when the request says true.
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/feed3", "t", "", false, true), body));
  EXPECT_FALSE(cache::read_meta("/lib/mw/feed3")->feed);
}

TEST_F(CacheTest, GetMarksTheBodyUsedAndARepeatedPutDoesNot) {
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/a"), "lru"));
  const std::string path = blobs_dir() + "/" + support::sha256_hex("lru");
  const auto past = Clock::now() - std::chrono::hours(48);
  ASSERT_TRUE(platform::set_modified(path, past));

  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/b"), "lru"));  // same body, another key
  EXPECT_EQ(modified_of(path), past);

  const auto before = Clock::now() - std::chrono::seconds(2);
  ASSERT_FALSE(cache::mw_cache_get_job("/lib/mw/b").empty());
  EXPECT_GT(modified_of(path), before);

  ASSERT_TRUE(platform::set_modified(path, past));
  ASSERT_TRUE(cache::cache_get("/lib/mw/a"));
  EXPECT_GT(modified_of(path), before);
}

TEST_F(CacheTest, CountStartsFromTheListingThenFollowsPuts) {
  spit(blobs_dir() + "/" + std::string(64, 'c'), std::string(100, 'x'));  // stored by an earlier run
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/1"), "12345"));
  EXPECT_EQ(current_count(), 105u);
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/2"), "123"));
  EXPECT_EQ(current_count(), 108u);
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/3"), "123"));  // already stored: not counted
  EXPECT_EQ(current_count(), 108u);
}

TEST_F(CacheTest, EvictionAtTheRealLimitRemovesTheOldestUntilEightTenths) {
  const auto t0 = Clock::now() - std::chrono::hours(10);
  const std::string oldest = blobs_dir() + "/" + std::string(64, '1');
  sparse(oldest, GiB, t0);
  sparse(blobs_dir() + "/" + std::string(64, '2'), GiB, t0 + std::chrono::hours(1));
  sparse(blobs_dir() + "/" + std::string(64, '3'), GiB, t0 + std::chrono::hours(2));
  {
    std::lock_guard lock(cache::cache_total().lock);
    cache::cache_total().count = 3 * GiB;
  }
  // A new body of 1 GiB just written: 4 GiB exactly is not over the limit.
  sparse(blobs_dir() + "/" + std::string(64, '4'), GiB, t0 + std::chrono::hours(3));
  EXPECT_EQ(cache::count_new_body(GiB), 4294967296u);
  EXPECT_TRUE(fs::exists(oldest));

  // One more byte passes it: only the oldest body goes.
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/one"), "1"));
  EXPECT_EQ(current_count(), 3221225473u);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_EQ(cache::list_blobs()->size(), 4u);
  EXPECT_FALSE(cache::mw_cache_get_job("/lib/mw/one").empty());
}

TEST_F(CacheTest, EvictionMayTakeTheNewBodyAndStopsAtTheTarget) {
  const auto t0 = Clock::now() - std::chrono::hours(10);
  sparse(blobs_dir() + "/a", 50, t0);
  sparse(blobs_dir() + "/b", 50, t0 + std::chrono::hours(1));
  sparse(blobs_dir() + "/c", 50, t0 + std::chrono::hours(2));  // the "new" one
  EXPECT_EQ(cache::count_new_body(50, /*max=*/60, /*evict_to=*/40), 0u);
  EXPECT_TRUE(cache::list_blobs()->empty());

  sparse(blobs_dir() + "/d", 30, t0);
  sparse(blobs_dir() + "/e", 30, t0 + std::chrono::hours(1));
  EXPECT_EQ(cache::count_new_body(60, /*max=*/50, /*evict_to=*/30), 30u);
  EXPECT_FALSE(fs::exists(blobs_dir() + "/d"));
  EXPECT_TRUE(fs::exists(blobs_dir() + "/e"));
}

TEST_F(CacheTest, EvictionKeepsTheListingOrderAmongBodiesOfEqualAge) {
  const auto t0 = Clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 64; ++i) sparse(blobs_dir() + "/" + std::to_string(i), 10, t0);
  const auto listed = cache::list_blobs();
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& b : *listed) order.push_back(b.path);
  // 640 bytes, target 320: exactly the first half of the listing goes.
  EXPECT_EQ(cache::count_new_body(10, /*max=*/600, /*evict_to=*/320), 320u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(fs::exists(order[i]), i >= 32) << i;
}

// The immutable flag makes a removal fail even for root; false where the file system or the
// user cannot set it. On Windows a handle that does not share deletion does the same.
bool set_immutable(const std::string& path, bool on) {
#ifdef _WIN32
  static std::map<std::string, HANDLE> held;
  if (!on) {
    auto it = held.find(path);
    if (it == held.end()) return false;
    CloseHandle(it->second);
    held.erase(it);
    return true;
  }
  HANDLE h = CreateFileW(testing::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  held[path] = h;
  return true;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
#endif
}

TEST_F(CacheTest, ABodyThatCannotBeRemovedStaysCountedAndTheNextOneGoes) {
  const auto t0 = Clock::now() - std::chrono::hours(10);
  for (int i = 0; i < 4; ++i) sparse(blobs_dir() + "/" + std::to_string(i), 10, t0 + std::chrono::hours(i));
  if (!set_immutable(blobs_dir() + "/0", true)) GTEST_SKIP() << "cannot make a file unremovable here";
  // 40 bytes, target 20: 0 cannot go, so 1 and 2 go in its place.
  const std::uint64_t count = cache::count_new_body(10, /*max=*/30, /*evict_to=*/20);
  set_immutable(blobs_dir() + "/0", false);
  EXPECT_EQ(count, 20u);
  EXPECT_TRUE(fs::exists(blobs_dir() + "/0"));
  EXPECT_FALSE(fs::exists(blobs_dir() + "/1"));
  EXPECT_FALSE(fs::exists(blobs_dir() + "/2"));
  EXPECT_TRUE(fs::exists(blobs_dir() + "/3"));
}

TEST_F(CacheTest, AClearThatFailsLeavesTheCount) {
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/a"), "stays"));
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/b"), "goes"));
  const std::string pinned = blobs_dir() + "/" + support::sha256_hex("stays");
  if (!set_immutable(pinned, true)) GTEST_SKIP() << "cannot make a file unremovable here";
  auto r = cache::cache_clear();
  set_immutable(pinned, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(current_count(), 9u);
}

TEST_F(CacheTest, FailedWritesOfABodyOrItsMeta) {
  // blobs is a file: the body cannot be written, nothing is counted, no Meta written.
  spit(blobs_dir(), "not a folder");
  auto r = cache::cache_put(meta_for("/lib/mw/x"), "body");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(current_count());
  EXPECT_FALSE(fs::exists(urls_dir()));
  fs::remove(blobs_dir());

  // urls is a file: the body stays stored and counted, the put fails.
  spit(urls_dir(), "not a folder");
  r = cache::cache_put(meta_for("/lib/mw/x"), "body");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(fs::exists(blobs_dir() + "/" + support::sha256_hex("body")));
  EXPECT_EQ(current_count(), 4u);

  no_home();
  EXPECT_EQ(cache::cache_put(meta_for("/lib/mw/x"), "body").error(), "no home folder");
  EXPECT_EQ(cache::mw_cache_get_job("/lib/mw/x"), "");
}

TEST_F(CacheTest, WritesFailingOnAFullDiskLeaveNoTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit of a process to stand in for a full disk";
#else
  // The process's file size limit stands in for a disk that fills up mid-write: writes past
  // 1 KiB fail with EFBIG. Each round puts bodies of their own, as a page on a full disk does.
  struct Case {
    std::string what;
    std::string key_tail;  // a long key makes a meta file past the limit
    std::size_t body;
    bool body_stored;
  };
  const Case cases[] = {
      {"body", "", 4096, false},
      {"meta", std::string(1500, 'k'), 10, true},
  };
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  for (const auto& c : cases) {
    std::vector<Result<void>> results;
    {
      auto prev = signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = 1024;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      for (int i = 0; i < 20; ++i)
        results.push_back(cache::cache_put(meta_for("/lib/mw/" + c.what + std::to_string(i) + c.key_tail),
                                           std::string(c.body, static_cast<char>('a' + i))));
      setrlimit(RLIMIT_FSIZE, &saved);
      signal(SIGXFSZ, prev);
    }
    for (const auto& r : results) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), "File too large (os error 27)") << c.what;
    }
    std::size_t bodies = 0;
    for (const char* sub : {"blobs", "urls"}) {
      std::error_code none;
      for (const auto& e : fs::directory_iterator(cache_dir() + "/" + sub, none)) {
        EXPECT_FALSE(cache::is_temporary_name(e.path().filename().string())) << c.what << ": " << e.path();
        bodies += std::string(sub) == "blobs";
      }
    }
    EXPECT_EQ(bodies, c.body_stored ? 20u : 0u) << c.what;
    cache::settle_count();
    fs::remove_all(cache_dir());
    testing::reset_cache_total();
  }
#endif
}

}  // namespace
}  // namespace tarvel
