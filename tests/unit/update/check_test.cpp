/*
 * Tests for the update check. They cover `update::find_update_from` (which installer and version
 * it offers, when it reuses a kept answer, how failures surface), `installer_name_for` and the
 * JSON of `update_status_from`. `FakeFeed::source()` hands back a `FeedSource` whose callbacks
 * read and write the `FakeFeed` itself: the queued answers, the request counter, the clock and the
 * cache. A test changes the answer or moves the clock between calls and watches `requests` to see
 * whether the site was asked. The `feed` and `entry` helpers build the downloads document by
 * string concatenation.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "update/check.h"

using namespace tarvel;
using namespace std::chrono_literals;

namespace {

// 64 characters, the length of a hex SHA-256 digest; the check accepts any 64 characters, so these
// pass whatever their content.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// A feed that answers from memory, counts its requests and runs on a clock the test moves.
struct FakeFeed {
  // `fetch` takes index min(requests, size - 1), so once the list is used up its last answer
  // repeats; `answer` and `answer_error` replace the whole list with one element.
  std::vector<Result<support::Fetched>> answers;  // the last one repeats
  int requests = 0;
  std::string last_url;
  update::UpdateAnswerCache cache;
  // The clock stands still unless a test assigns it, so cache expiry depends only on the steps the
  // test takes.
  update::UpdateAnswerCache::Clock::time_point now{std::chrono::hours(1000)};
  std::string installer = "tarvel-setup.exe";

  void answer(std::string body, std::uint16_t status = 200) { answers = {support::Fetched{std::move(body), status, {}}}; }
  void answer_error(std::string text) { answers = {Result<support::Fetched>(fail(std::move(text)))}; }

  // The lambdas capture `this`, so the `FakeFeed` must outlive every copy of the source and must
  // not move. Copies such as `src` or `blocking` share its counter, clock and cache.
  update::FeedSource source() {
    update::FeedSource s;
    s.site = "https://site.test";
    s.fetch = [this](const std::string& url) {
      last_url = url;
      auto a = answers[std::min<std::size_t>(requests, answers.size() - 1)];
      ++requests;
      return a;
    };
    s.now = [this] { return now; };
    s.installer_name = [this] { return installer; };
    s.cache = &cache;
    return s;
  }
};

// No escaping is done, so arguments must not hold quotes or backslashes; `feed("27.0.0", "")`
// gives `{"version":"27.0.0","files":[]}`.
std::string feed(const std::string& version, const std::string& files) {
  return R"({"version":")" + version + R"(","files":[)" + files + "]}";
}
std::string entry(const std::string& file, const std::string& sha, std::uint64_t bytes = 0) {
  return R"({"file":")" + file + R"(","sha256":")" + sha + R"(","bytes":)" + std::to_string(bytes) + "}";
}

}  // namespace

// The msi entry comes first but is skipped: only the entry named by `installer_name` is offered,
// here the second with its 77 bytes.
TEST(FindUpdate, OffersTheFittingInstallerOfANewerVersion) {
  FakeFeed f;
  f.answer(feed("26.11.2209", entry("tarvel.msi", SHA_A, 1) + "," + entry("tarvel-setup.exe", SHA_B, 77)));
  auto offer = update::find_update_from(f.source(), false);
  // Two layers: the outer `Result` fails only on errors, and the inner value is present only when
  // an update is offered.
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ(**offer, (update::UpdateOffer{"26.11.2209", "tarvel-setup.exe", SHA_B, 77}));
  EXPECT_EQ(f.last_url, "https://site.test/downloads/downloads.json");
}

TEST(FindUpdate, AnswersNoneWhenNothingFits) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Every case ends in "no update" rather than an error. A version that does not parse, or a
  // missing `files` member, is not a failure, unlike a missing `version`, which the last test
  // shows fails.
  const std::vector<Case> cases = {
      {"same version", feed("26.11.2208", entry("tarvel-setup.exe", SHA_A))},
      {"display form of the same version", feed("26.11.22.08", entry("tarvel-setup.exe", SHA_A))},
      {"version that does not parse", feed("26.11.x", entry("tarvel-setup.exe", SHA_A))},
      {"older version", feed("25.99.99999", entry("tarvel-setup.exe", SHA_A))},
      {"only the other installer", feed("27.0.0", entry("tarvel.msi", SHA_A))},
      {"name differs in case", feed("27.0.0", entry("Tarvel-Setup.exe", SHA_A))},
      {"digest of 63 bytes", feed("27.0.0", entry("tarvel-setup.exe", SHA_A.substr(1)))},
      {"no files member", R"({"version":"27.0.0"})"},
  };
  // A fresh `FakeFeed` per case, so no kept answer from an earlier case can hide the result.
  for (const auto& c : cases) {
    FakeFeed f;
    f.answer(c.body);
    auto offer = update::find_update_from(f.source(), false);
    ASSERT_TRUE(offer) << c.what << ": " << offer.error();
    EXPECT_FALSE(*offer) << c.what;
  }
}

TEST(FindUpdate, PassesOverEntriesThatFailEitherTest) {
  FakeFeed f;
  const std::string odd(64, 'Z');  // not hexadecimal: accepted here, the download's digest check refuses it
  // The first entry fails on length (63 characters), the second passes with its 64 non-hex
  // characters, so the valid third entry is never reached.
  f.answer(feed(" 27.0.0 ", entry("tarvel-setup.exe", SHA_A.substr(1), 5) + "," + entry("tarvel-setup.exe", odd, 6) +
                                 "," + entry("tarvel-setup.exe", SHA_B, 7)));
  auto offer = update::find_update_from(f.source(), false);
  ASSERT_TRUE(offer && *offer);
  // The version keeps its spaces; the first qualifying entry wins.
  EXPECT_EQ(**offer, (update::UpdateOffer{" 27.0.0 ", "tarvel-setup.exe", odd, 6}));
}

TEST(FindUpdate, FeedFailuresPassThrough) {
  FakeFeed f;
  // The same `FakeFeed` is reused, yet each call asks again, since failures are not kept; fetch
  // errors pass through word for word.
  f.answer_error("https://site.test/downloads/downloads.json answered 500");
  EXPECT_EQ(update::find_update_from(f.source(), false).error(), "https://site.test/downloads/downloads.json answered 500");

  // Any status other than 200 fails, even bodiless ones like 204 and 304.
  f.answer("{}", 204);
  EXPECT_EQ(update::find_update_from(f.source(), false).error(), "the site answered 204");
  f.answer("", 304);
  EXPECT_EQ(update::find_update_from(f.source(), false).error(), "the site answered 304");
}

TEST(FindUpdate, KeptAnswerServesForLessThanThreeHours) {
  FakeFeed f;
  f.answer(feed("27.0.0", entry("tarvel-setup.exe", SHA_A)));
  auto src = f.source();
  ASSERT_TRUE(update::find_update_from(src, false));
  ASSERT_EQ(f.requests, 1);
  const auto stored = f.now;

  // The feed changes, but the kept offer still answers within 10,799 whole seconds.
  f.answer(feed("26.0.0", ""));
  // 10,799.999 s is still under 3 h (10,800 s), so the kept offer answers and `requests` stays 1.
  f.now = stored + 10'799s + 999ms;
  auto kept = update::find_update_from(src, false);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->version, "27.0.0");
  EXPECT_EQ(f.requests, 1);

  // At exactly 3 h the answer has expired: the new feed (26.0.0, no files) is fetched and yields
  // none.
  f.now = stored + 10'800s;
  auto fresh = update::find_update_from(src, false);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(*fresh);
  EXPECT_EQ(f.requests, 2);
}

TEST(FindUpdate, ForcedCallsAlwaysAskAndReplaceTheKeptAnswer) {
  FakeFeed f;
  f.answer(feed("27.0.0", entry("tarvel-setup.exe", SHA_A)));
  auto src = f.source();
  ASSERT_TRUE(update::find_update_from(src, false));

  // An offer replaced by none through a forced call, right away.
  f.answer(feed("26.11.2208", ""));
  // A forced call asks even with a fresh kept answer, and it stores its "none" too, so the next
  // unforced call sees none without asking.
  auto forced = update::find_update_from(src, true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(*forced);
  EXPECT_EQ(f.requests, 2);

  auto after = update::find_update_from(src, false);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(f.requests, 2);
}

TEST(FindUpdate, FailuresAreNeverKept) {
  FakeFeed f;
  f.answer(feed("26.0.0", ""));
  auto src = f.source();
  ASSERT_TRUE(update::find_update_from(src, false));  // none, kept
  const auto stored = f.now;

  // Expired: the failing look returns its error and leaves the old answer in place.
  f.now = stored + 4h;
  f.answer_error("operation timed out");
  // Count: 1 for the first look, then this unforced call and the forced one below each ask (3),
  // because a failure stores nothing and the old answer has expired.
  EXPECT_EQ(update::find_update_from(src, false).error(), "operation timed out");
  EXPECT_EQ(update::find_update_from(src, true).error(), "operation timed out");
  EXPECT_EQ(f.requests, 3);

  // A bad body is a failure too.
  f.answer(R"({"files":[]})");
  // A body without `version` is a parse failure; it is request 4 and is not stored either.
  EXPECT_FALSE(update::find_update_from(src, false));
  EXPECT_EQ(f.requests, 4);

  // The next good look is kept again.
  f.answer(feed("27.0.0", entry("tarvel-setup.exe", SHA_A)));
  // Request 5 stores the offer; the second call is served from it, so the count stays 5.
  ASSERT_TRUE(update::find_update_from(src, false));
  ASSERT_TRUE(update::find_update_from(src, false));
  EXPECT_EQ(f.requests, 5);
}

// The msi form is chosen when the program path starts, case-insensitively, with the non-empty
// value of either variable. That is a plain prefix test, so "program files (x86)" matches "PROGRAM
// FILES", while an empty `pf` falls through to `w6432`.
TEST(InstallerName, PlainCaseInsensitivePrefixOfEitherVariable) {
  struct Case {
    const char* program;
    std::optional<std::string> pf, w6432;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"(C:\Program Files\Tarvel\tarvel.exe)", R"(C:\Program Files)", std::nullopt, "tarvel.msi"},
      {R"(c:\program files (x86)\Tarvel\tarvel.exe)", R"(C:\PROGRAM FILES)", std::nullopt, "tarvel.msi"},
      {R"(C:\Users\a\AppData\Roaming\Tarvel\tarvel.exe)", R"(C:\Program Files)", std::nullopt, "tarvel-setup.exe"},
      {R"(C:\Program Files\Tarvel\tarvel.exe)", std::string(), R"(C:\Program Files)", "tarvel.msi"},
      {R"(C:\Program Files\Tarvel\tarvel.exe)", std::nullopt, std::nullopt, "tarvel-setup.exe"},
      // A trailing backslash is not normalised away.
      {R"(C:\Program Files\Tarvel\tarvel.exe)", R"(C:\Program Files\\)", std::nullopt, "tarvel-setup.exe"},
      // Unicode lower case on both sides.
      {"C:\\PROGRAMMÉ\\Tarvel\\tarvel.exe", "c:\\programmé", std::nullopt, "tarvel.msi"},
      {"/opt/tarvel/tarvel", std::nullopt, std::nullopt, "tarvel-setup.exe"},
      // A value that is not UTF-8 is passed over; a path that is not gets U+FFFD in its place.
      {"/opt/\xff/tarvel", "/opt/\xff", std::nullopt, "tarvel-setup.exe"},
      {"/opt/\xff/tarvel", "/opt/\xef\xbf\xbd", std::nullopt, "tarvel.msi"},
      {"", "C:\\Program Files", std::nullopt, "tarvel-setup.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::installer_name_for(c.program, c.pf, c.w6432), c.expected) << c.program;
}

// `bytes` (123456789012, beyond 32 bits) appears only when an update is offered, and `version`
// keeps its leading space.
TEST(UpdateStatusReply, KeysInAscendingOrder) {
  FakeFeed f;
  f.answer(feed(" 27.0.0", entry("tarvel-setup.exe", SHA_A, 123456789012ull)));
  auto status = update::update_status_from(f.source(), false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json(), R"({"available":true,"bytes":123456789012,"current":"26.11.22.08","version":" 27.0.0"})");

  FakeFeed g;
  g.answer(feed("26.11.2208", ""));
  auto none = update::update_status_from(g.source(), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json(), R"({"available":false,"current":"26.11.22.08"})");

  FakeFeed h;
  h.answer_error("no route");
  EXPECT_EQ(update::update_status_from(h.source(), false).error(), "no route");
}

// Two threads share one cache: `blocking` is a copy of `src` whose fetch waits on `release`. If
// the lookup held its lock across the fetch, `quick` would block until release, which only comes
// after the 10 s wait, and the `ready` check would fail.
TEST(FindUpdate, LockIsNotHeldWhileTheSiteIsAsked) {
  FakeFeed f;
  f.answer(feed("27.0.0", entry("tarvel-setup.exe", SHA_A)));
  auto src = f.source();
  ASSERT_TRUE(update::find_update_from(src, false));  // a fresh answer is kept

  std::promise<void> entered, release;
  auto blocking = src;
  blocking.fetch = [&](const std::string&) -> Result<support::Fetched> {
    entered.set_value();
    release.get_future().wait();
    return support::Fetched{feed("26.0.0", ""), 200, {}};
  };
  auto slow = std::async(std::launch::async, [&] { return update::find_update_from(blocking, true); });
  entered.get_future().wait();
  // While the forced look waits on the site, an unforced call still gets the kept answer.
  auto quick = std::async(std::launch::async, [&] { return update::find_update_from(src, false); });
  ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
  auto kept = quick.get();
  ASSERT_TRUE(kept && *kept);
  release.set_value();
  // Once released, the forced look's "none" replaces the offer `quick` saw, as the final unforced
  // call shows.
  auto replaced = slow.get();
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  EXPECT_FALSE(*update::find_update_from(src, false));
}

// Parser texts end with a column number that varies by body, hence `starts_with`. The empty array
// fails on length, as the document may also come as a two-element array.
TEST(FindUpdate, FeedsThatAreNoDownloadsDocumentFailWithTheReadersText) {
  const std::string sha = SHA_A;
  struct Case {
    std::string body;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {R"({"files":[]})", "missing field `version` at line 1 column "},
      {R"({"version":"27.0.0","version":"28.0.0"})", "duplicate field `version` at line 1 column "},
      {R"({"version":"27.0.0","files":[{"file":"tarvel-setup.exe","sha256":")" + sha + R"(","bytes":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column "},
      {R"({"version":"27.0.0","files":[{"file":"tarvel-setup.exe","bytes":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column "},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column "},
      {R"([])", "invalid length 0, expected struct Downloads with 2 elements at line 1 column "},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    FakeFeed f;
    f.answer(c.body);
    auto r = update::find_update_from(f.source(), false);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.body << " -> " << r.error();
    // Nothing was kept: the next call asks again.
    EXPECT_FALSE(update::find_update_from(f.source(), false));
    EXPECT_EQ(f.requests, 2);
  }
}
