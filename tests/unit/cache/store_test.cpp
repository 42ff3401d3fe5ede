/*
 * Exercises the cache store's key check, path derivation, metadata round trips, atomic writes and
 * blob listing against a temporary cache folder that the CacheTest fixture provides. The fixture's
 * helpers (blobs_dir, urls_dir, cache_dir, root_, no_home) give the folders each test compares
 * against. slurp and spit read and write files directly, so each test can check what is on disk
 * without going through the store. Failures are checked as well as successes: damaged records,
 * blocked renames, missing home folders and many writers racing for one target.
 */
#include "cache/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cache_env.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::CacheTest;
using testing::meta_for;
using testing::slurp;
using testing::spit;

// A well-formed hash of 64 lowercase hex digits, the length blob_path accepts; the cases below
// show that 63 and 65 are refused.
const std::string kHash(64, 'a');

TEST(CacheKey, AcceptsOnlyTheThreePrefixesUpTo2000Bytes) {
  struct Case {
    std::string key;
    bool ok;
  };
  // The limit counts the whole key. The prefix "/lib/mw/" is 8 bytes, so 1992 filler bytes make
  // exactly 2000 (accepted) and 1993 make 2001 (refused). Each prefix must begin the key, keep its
  // case and include its trailing slash.
  const Case cases[] = {
      {"/lib/godot/", true},
      {"/lib/godot/engine.wasm", true},
      {"/lib/mw/a?b=c", true},
      {"/platform/mosswright/api/objects/1", true},
      {"/lib/mw/" + std::string(2000 - 8, 'x'), true},
      {"/lib/mw/" + std::string(2001 - 8, 'x'), false},
      {"", false},
      {"/lib/godot", false},
      {"/lib/mw", false},
      {"/platform/mosswright", false},
      {"/Lib/mw/x", false},
      {"/platform/Mosswright/x", false},
      {"lib/mw/x", false},
      {"/x/lib/mw/", false},
  };
  // Only the first 40 bytes are printed, so the 2000-byte cases do not flood the failure output.
  for (const auto& c : cases) EXPECT_EQ(cache::is_cache_key(c.key), c.ok) << c.key.substr(0, 40);
}

TEST_F(CacheTest, PathsOfBodiesAndMetaFiles) {
  auto p = cache::blob_path(kHash);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(platform::utf8_path(*p), platform::utf8_path(blobs_dir() + "/" + kHash));

  // Each bad input is one digit short or long, holds an uppercase digit, is empty, or carries path
  // characters; the error text echoes the input after "not a hash: ".
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(),
                          std::string(62, 'a') + "/."}) {
    auto r = cache::blob_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a hash: " + bad);
  }

  // The key's bytes, unchanged, name the meta file: a query makes another file.
  auto a = cache::meta_path("/lib/mw/x");
  auto b = cache::meta_path("/lib/mw/x?v=2");
  ASSERT_TRUE(a && b);
  // The meta file is named by the SHA-256 hex of the key plus ".json" inside the urls folder; both
  // sides go through utf8_path so they compare as the same path type.
  EXPECT_EQ(platform::utf8_path(*a), platform::utf8_path(urls_dir() + "/" + support::sha256_hex("/lib/mw/x") + ".json"));
  EXPECT_NE(*a, *b);
  // Nothing on disk comes from asking.
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(CacheTest, WithoutAHomeFolderEveryPathFailsAndReadsAreEmpty) {
  // Once no_home is set, every call that must build a path returns the same error text, while
  // read_meta returns an empty result rather than an error.
  no_home();
  EXPECT_EQ(cache::cache_folder().error(), "no home folder");
  EXPECT_EQ(cache::blob_path(kHash).error(), "no home folder");
  EXPECT_EQ(cache::meta_path("/lib/mw/x").error(), "no home folder");
  EXPECT_EQ(cache::list_blobs().error(), "no home folder");
  EXPECT_EQ(cache::write_meta(meta_for("/lib/mw/x")).error(), "no home folder");
  EXPECT_FALSE(cache::read_meta("/lib/mw/x"));
}

TEST_F(CacheTest, WriteMetaCreatesUrlsAndReadsBack) {
  // The key holds a non-ASCII character and a query, and the etag holds quotes, so escaping must
  // survive the JSON round trip.
  cache::Meta m = meta_for("/lib/mw/é?q=1", "text/plain", "W/\"x\"", true, true);
  m.sha = kHash;
  ASSERT_TRUE(cache::write_meta(m));
  EXPECT_TRUE(fs::is_directory(urls_dir()));
  // Writing meta creates only the urls folder; the blobs folder is not made as a side effect.
  EXPECT_FALSE(fs::exists(blobs_dir()));
  // The file holds exactly meta_to_json's output, which ties the on-disk format to the serializer.
  EXPECT_EQ(slurp(*cache::meta_path(m.url)), cache::meta_to_json(m));
  auto back = cache::read_meta(m.url);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST_F(CacheTest, DamagedMetaFilesReadAsNone) {
  const std::string key = "/lib/mw/damaged";
  const std::string path = *cache::meta_path(key);
  // Empty text, a truncated object, the wrong top-level type, trailing text, invalid UTF-8, and a
  // valid record whose url names another key all read as no record.
  for (std::string content : {std::string(), std::string("{"), std::string("[]"), std::string("42"),
                              std::string("{\"url\":\"/lib/mw/damaged\"} x"), std::string("\xff\xfe"),
                              std::string("{\"url\":\"/lib/mw/other\",\"sha\":\"") + kHash + "\"}"}) {
    spit(path, content);
    EXPECT_FALSE(cache::read_meta(key)) << content;
  }
#ifndef _WIN32
  // A link to a device never ends: it is read with a bound, as no record.
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  EXPECT_FALSE(cache::read_meta(key));
  // The Replacing read mode must stop at the same bound.
  EXPECT_FALSE(cache::read_meta(key, cache::MetaRead::Replacing));
#endif
  fs::remove(path);
  fs::create_directories(path);  // a folder where the file should be
  EXPECT_FALSE(cache::read_meta(key));
}

TEST_F(CacheTest, WriteAtomicReplacesWholeAndKeepsOldOnFailure) {
  // Both missing parent folders are created by write_atomic itself.
  const std::string target = root_ + "/deep/er/file.json";
  ASSERT_TRUE(cache::write_atomic(target, "first version, longer"));
  // The shorter second write must replace the longer first completely, leaving no tail of the old
  // bytes.
  ASSERT_TRUE(cache::write_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  // The folder's first entry is the target, not a leftover temporary file.
  EXPECT_EQ(fs::directory_iterator(root_ + "/deep/er")->path().filename(), "file.json");

  // A bare file name has no parent folder, which write_atomic reports as "no folder".
  EXPECT_EQ(cache::write_atomic("file.json", "x").error(), "no folder");

  // The rename fails (a non-empty folder holds the target's name): the temporary file goes
  // with the failure, and the folder stays as it was.
  const std::string blocked = root_ + "/b/" + kHash;
  fs::create_directories(blocked + "/inside");
  auto r = cache::write_atomic(blocked, "new");
  ASSERT_FALSE(r);
  // Only the "(os error " marker is checked, because the wording before it varies by platform.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // Exactly one entry, the blocking folder, is left in root_/b.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/b"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));

  // A folder that cannot be created: its parent is a file.
  spit(root_ + "/plain", "x");
  r = cache::write_atomic(root_ + "/plain/sub/f", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

TEST_F(CacheTest, ConcurrentWritesOfOneTargetNeverShareATemporaryFile) {
  const std::string target = root_ + "/t/" + kHash;
  std::vector<std::string> bodies;
  // Sixteen bodies, each with its own length and fill byte at about 200 KB, so a mixed or cut-off
  // file matches none of them.
  for (int i = 0; i < 16; ++i) bodies.push_back(std::string(200000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex first_lock;
  std::string first;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // 16 threads times 20 writes give 320 overlapping write_atomic calls on one target.
      for (int k = 0; k < 20; ++k)
        if (auto r = cache::write_atomic(target, bodies[i]); !r) {
          ++failures;
          std::lock_guard lock(first_lock);
          // Only the first error text is kept for the failure message; the mutex guards the
          // string, while the counter is atomic.
          if (first.empty()) first = r.error();
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << first;
  const std::string got = slurp(target);
  // The final file must equal one whole body.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end()) << "mixed content of size " << got.size();
  // Every temporary file was renamed away.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/t"), fs::directory_iterator()), 1);
}

TEST_F(CacheTest, ListBlobsTakesPlainFilesOnly) {
  auto none = cache::list_blobs();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  spit(blobs_dir() + "/" + kHash, "12345");
  const std::string leftover = blobs_dir() + "/" + kHash + ".tmp4242";
  spit(leftover, "123");
  fs::create_directories(blobs_dir() + "/folder");
  // Windows lets only a privileged user make a link; without it there is none to leave out.
  std::error_code no_link;
  // The error_code overload keeps a refused link from throwing.
  fs::create_symlink(blobs_dir() + "/" + kHash, blobs_dir() + "/link", no_link);
  // Windows keeps file times in steps of 100 ns.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                    std::chrono::nanoseconds(123456700);
  // The leftover file gets a fixed modification time so the time list_blobs reports can be
  // compared exactly.
  ASSERT_TRUE(platform::set_modified(leftover, when));

  auto got = cache::list_blobs();
  ASSERT_TRUE(got);
  std::map<fs::path, cache::BlobFile> by_path;
  // Entries are keyed by path because the test does not depend on the order list_blobs returns.
  for (auto& b : *got) by_path[platform::utf8_path(b.path)] = b;
  // Two entries: the blob and the leftover temporary file are plain files, while the folder and
  // the link are left out.
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path.at(platform::utf8_path(blobs_dir() + "/" + kHash)).size, 5u);
  EXPECT_EQ(by_path.at(platform::utf8_path(leftover)).size, 3u);
  EXPECT_EQ(by_path.at(platform::utf8_path(leftover)).modified, when);
}

}  // namespace
}  // namespace tarvel
