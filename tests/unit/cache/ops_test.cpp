/*
 * Tests the cache's note, missing, info and clear operations alongside put and get, each in a
 * CacheTest fixture with a folder of its own. A note writes a meta file that marks a key as feed,
 * names a body hash and uses that hash in quotes as the etag. Such a key hits only once some put
 * stores a body with that hash. mw_cache_note_job passes over notes whose key lies outside /lib/mw
 * or whose hash is not 64 lowercase hex digits, takes at most 20000 notes and stops at the first
 * failed write. Info lists the folder afresh instead of trusting the running count, and clear
 * removes the cache folder and zeroes the count.
 */
#include "cache/ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cache/get_put.h"
#include "cache/store.h"
#include "cache_env.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::CacheTest;
using testing::current_count;
using testing::meta_for;
using testing::slurp;
using testing::spit;

// Hashes of the bodies "one" and "two", used both as note targets and as the names of stored
// bodies.
const std::string H1 = support::sha256_hex("one");
const std::string H2 = support::sha256_hex("two");

TEST_F(CacheTest, NoteWritesAFeedMeta) {
  ASSERT_TRUE(cache::cache_note("/lib/mw/thumb/1", H1, "image/webp"));
  auto m = cache::read_meta("/lib/mw/thumb/1");
  ASSERT_TRUE(m);
  cache::Meta want = meta_for("/lib/mw/thumb/1", "image/webp", "\"" + H1 + "\"", false, true);
  want.sha = H1;
  EXPECT_EQ(*m, want);
  // 64 hex digits plus the two quotes make 66.
  EXPECT_EQ(m->etag.size(), 66u);
  // Noted before any body is stored: a miss until a put stores a body with that hash.
  EXPECT_EQ(cache::mw_cache_get_job("/lib/mw/thumb/1"), "");
  // A put under another key stores "one", whose hash is H1, so the note now finds its body.
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/elsewhere"), "one"));
  EXPECT_FALSE(cache::mw_cache_get_job("/lib/mw/thumb/1").empty());
}

TEST_F(CacheTest, NotesWithABadKeyOrHashArePassedOver) {
  std::string upper = H1;
  // Turns the first hex letter to upper case, so the hash is no longer well formed.
  upper[upper.find_first_of("abcdef")] = 'A';
  // Each note fails one check: upper-case hex, a key outside /lib/mw, and a hash of 63 digits.
  // None writes anything, so not even the cache folder appears.
  ASSERT_TRUE(cache::mw_cache_note_job({{"/lib/mw/x", upper, "t"},
                                 {"/elsewhere/x", H1, "t"},
                                 {"/lib/mw/y", H1.substr(1), "t"}}));
  EXPECT_FALSE(fs::exists(cache_dir()));
}

TEST_F(CacheTest, RepeatedNoteWritesNothingButANoteOverAPutRewrites) {
  ASSERT_TRUE(cache::cache_note("/lib/mw/n", H1, "a/b"));
  const std::string path = *cache::meta_path("/lib/mw/n");
  const std::string first = root_ + "/first-note";
  // If the repeated note wrote, its rename would put a new file at path and the link would no
  // longer be equivalent.
  fs::create_hard_link(path, first);  // another name for the file the first note wrote
  ASSERT_TRUE(cache::cache_note("/lib/mw/n", H1, "c/d"));
  EXPECT_TRUE(fs::equivalent(path, first));  // every write renames a new file in
  EXPECT_EQ(cache::read_meta("/lib/mw/n")->type, "a/b");

  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/p", "text/x", "\"site\"", true), "one"));
  // A put with a site etag leaves feed false; the note that follows rewrites the whole meta.
  ASSERT_FALSE(cache::read_meta("/lib/mw/p")->feed);
  ASSERT_TRUE(cache::cache_note("/lib/mw/p", H1, "image/png"));
  cache::Meta want = meta_for("/lib/mw/p", "image/png", "\"" + H1 + "\"", false, true);
  want.sha = H1;
  EXPECT_EQ(*cache::read_meta("/lib/mw/p"), want);
}

TEST_F(CacheTest, NoteJobUsesTheFirst20000Only) {
  std::vector<cache::Note> notes;
  // Notes with keys outside /lib/mw still count toward the 20000, so the note at position 20000 is
  // written and the next one is not.
  for (int i = 0; i < 19999; ++i) notes.push_back({"/skip/" + std::to_string(i), H1, "t"});
  notes.push_back({"/lib/mw/20000th", H1, "t"});
  notes.push_back({"/lib/mw/20001st", H1, "t"});
  ASSERT_TRUE(cache::mw_cache_note_job(std::move(notes)));
  EXPECT_TRUE(cache::read_meta("/lib/mw/20000th"));
  EXPECT_FALSE(cache::read_meta("/lib/mw/20001st"));
}

TEST_F(CacheTest, NoteJobStopsAtTheFirstFailingWrite) {
  // A folder where the third note's meta file goes makes its rename fail.
  fs::create_directories(*cache::meta_path("/lib/mw/3") + "/x");
  auto r = cache::mw_cache_note_job({{"/lib/mw/1", H1, "t"}, {"/lib/mw/2", H1, "t"}, {"/lib/mw/3", H1, "t"},
                              {"/lib/mw/4", H1, "t"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(cache::read_meta("/lib/mw/1"));
  EXPECT_TRUE(cache::read_meta("/lib/mw/2"));
  // The job stops at the third note, so the fourth is never written.
  EXPECT_FALSE(cache::read_meta("/lib/mw/4"));

  no_home();
  EXPECT_EQ(cache::mw_cache_note_job({{"/lib/mw/1", H1, "t"}}).error(), "no home folder");
}

TEST_F(CacheTest, MissingListsUnstoredWellFormedHashesInOrder) {
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/1"), "one"));
  std::string upper = H2;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // H1 is stored, the upper-case, short and empty entries are not well formed, and both copies of
  // H2 are kept in input order.
  const std::vector<std::string> got = cache::mw_cache_missing_job({H2, H1, upper, "short", H2, ""});
  EXPECT_EQ(got, (std::vector<std::string>{H2, H2}));
  EXPECT_TRUE(cache::mw_cache_missing_job({}).empty());
  no_home();
  // Without a home folder no hash is reported missing.
  EXPECT_FALSE(cache::blob_is_missing(H2));
}

TEST_F(CacheTest, InfoCountsTheListingAndWritesSortedKeys) {
  // An empty cache has 0 bytes and 0 files, and the limit is 4 GiB, which is 4294967296 bytes.
  EXPECT_EQ(cache::cache_info(), (cache::CacheInfo{0, 0, 4294967296u}));
  EXPECT_EQ(cache::cache_info_to_json(cache::mw_cache_info_job()), "{\"bytes\":0,\"files\":0,\"max\":4294967296}");

  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/1"), "one"));
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/2"), "three"));
  cache::settle_count();  // past the first count, which removes leftovers of processes gone
  spit(blobs_dir() + "/" + H1 + ".tmp99", "left");  // leftovers count too
  {
    std::lock_guard lock(cache::cache_total().lock);
    cache::cache_total().count = 12345;  // the running count is not what info reports
  }
  // "one" (3 bytes), "three" (5) and the leftover "left" (4) give 12 bytes in 3 files.
  EXPECT_EQ(cache::cache_info_to_json(cache::cache_info()), "{\"bytes\":12,\"files\":3,\"max\":4294967296}");
}

TEST_F(CacheTest, ClearRemovesEverythingAndZeroesTheCount) {
  // Clearing when no cache folder exists still succeeds.
  ASSERT_TRUE(cache::cache_clear());  // no folder yet
  EXPECT_EQ(current_count(), 0u);

  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/1"), "one"));
  ASSERT_TRUE(cache::cache_note("/lib/mw/2", H2, "t"));
  spit(blobs_dir() + "/" + H1 + ".tmp99", "left");
  ASSERT_TRUE(cache::mw_cache_clear_job());
  EXPECT_FALSE(fs::exists(cache_dir()));
  // Only the cache folder goes; app.tarvel itself stays.
  EXPECT_TRUE(fs::exists(root_ + "/app.tarvel"));
  EXPECT_EQ(current_count(), 0u);

  // The next new body adds to 0 without listing what else lies there.
  spit(blobs_dir() + "/stray", std::string(1000, 'x'));
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/1"), "one"));
  // Only the 3 bytes of "one" are counted, while the 1000-byte stray file is not.
  EXPECT_EQ(current_count(), 3u);

  no_home();
  EXPECT_EQ(cache::cache_clear().error(), "no home folder");
}

}  // namespace
}  // namespace tarvel
