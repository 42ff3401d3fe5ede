/*
 * Drives support::http_download against a shared local TestSite and checks two things: what
 * reaches the two DownloadHandlers callbacks and what the call returns. Each fixture test resets
 * the site first, so its request log starts empty. Recorder captures every start status, the size
 * of each chunk and the joined body, and pattern() rebuilds the bytes the site is expected to
 * send. Failures are checked by DownloadStage: Start covers trouble before the body, Body covers
 * trouble while reading it, and Sink covers a refusal from a callback. The last test reads the
 * read time-out from the environment and never touches the network.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/portable.h"
#include "common/test_site.h"
#include "support/http.h"

namespace tarvel {
namespace {

using testing::TestSite;

// A function-local static builds the site once on first use and shares it across every test in the
// program; SetUp resets it rather than building a new one.
TestSite& site() {
  static TestSite s;
  return s;
}

// Records what a download hands over.
struct Recorder {
  // Statuses passed to the start callback, one entry per call; a successful download is expected
  // to leave exactly one.
  std::vector<std::uint16_t> starts;
  // Size of each chunk in arrival order, used to check that every chunk but the last is a full
  // kDownloadChunk.
  std::vector<std::size_t> sizes;
  std::string body;
  // Set when a chunk arrives while starts is still empty, that is, before the start callback ran.
  bool chunk_before_start = false;
  // Both lambdas capture this, so the Recorder must outlive any download that uses the returned
  // handlers.
  support::DownloadHandlers handlers() {
    return {[this](std::uint16_t status) -> Result<void> {
              starts.push_back(status);
              return ok();
            },
            [this](std::string_view chunk) -> Result<void> {
              if (starts.empty()) chunk_before_start = true;
              sizes.push_back(chunk.size());
              body.append(chunk);
              return ok();
            }};
  }
};

class HttpDownload : public ::testing::Test {
 protected:
  // The site check comes first, so reset() is not reached when the site cannot run; reset then
  // drops routes and requests left by the previous test.
  void SetUp() override {
    TARVEL_REQUIRE_SITE(site());
    site().reset();
  }
  std::string url(const std::string& path) { return site().url() + path; }
};

// Builds n expected bytes from TestSite::pattern_byte starting at offset; the offset lets a test
// compare a slice, such as the last chunk before the 2 GiB cut.
std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = TestSite::pattern_byte(offset + i);
  return s;
}

TEST_F(HttpDownload, StreamsWholeChunksThenTheRest) {
  // A fixed-length body, a chunked one, a gzip one and one of 131072 bytes must all arrive as full
  // kDownloadChunk pieces plus a final piece of 1 to kDownloadChunk bytes, whatever framing the
  // server used.
  for (std::string path : {"/bytes/200000", "/bytes/200000?chunked=1", "/gzip/200000", "/bytes/131072"}) {
    Recorder rec;
    auto r = support::http_download(url(path), rec.handlers());
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->cut);
    // Only the last path differs; the other three each deliver 200000 decoded bytes.
    const std::size_t n = path == "/bytes/131072" ? 131072 : 200000;
    EXPECT_EQ(r->bytes, n);
    EXPECT_EQ(rec.starts, std::vector<std::uint16_t>{200});
    EXPECT_FALSE(rec.chunk_before_start);
    EXPECT_TRUE(rec.body == pattern(0, n)) << path;
    ASSERT_FALSE(rec.sizes.empty());
    for (std::size_t i = 0; i + 1 < rec.sizes.size(); ++i) EXPECT_EQ(rec.sizes[i], support::kDownloadChunk) << path;
    EXPECT_GT(rec.sizes.back(), 0u);
    EXPECT_LE(rec.sizes.back(), support::kDownloadChunk);
  }
  // SetUp reset the site once, yet the loop fetched several paths, so exactly one request for this
  // path shows the download made no retry.
  auto reqs = site().requests("/bytes/200000");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent").second, "TarvelApp/26.11.2208");
  EXPECT_FALSE(reqs[0].header("Authorization").first);
}

TEST_F(HttpDownload, EmptyBodyStillStarts) {
  site().set("/empty", 200, "");
  Recorder rec;
  auto r = support::http_download(url("/empty"), rec.handlers());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->bytes, 0u);
  // A zero-length 200 body still calls start once, and the chunk callback is never called with an
  // empty piece.
  EXPECT_EQ(rec.starts.size(), 1u);
  EXPECT_TRUE(rec.sizes.empty());
}

TEST_F(HttpDownload, StatusTextNamesFinalAndFirstAddress) {
  Recorder rec;
  auto direct = support::http_download(url("/status/404"), rec.handlers());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().stage, support::DownloadStage::Start);
  EXPECT_EQ(direct.error().text, url("/status/404") + ": status code 404");

  // Two redirects ending in a 503: the text names the final address first and the address asked
  // for in parentheses, while the direct 404 above has no parenthesis.
  const std::string first = url("/redirect/2?to=/status/503");
  auto redirected = support::http_download(first, rec.handlers());
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().stage, support::DownloadStage::Start);
  EXPECT_EQ(redirected.error().text, url("/status/503") + ": status code 503 (redirected from " + first + ")");
  // rec is shared by both failing calls, and neither status may reach the start or chunk
  // callbacks.
  EXPECT_TRUE(rec.starts.empty());
  EXPECT_TRUE(rec.sizes.empty());
}

TEST_F(HttpDownload, RedirectsAcrossHostsAreFollowedUpToFive) {
  Recorder rec;
  // Five redirects, with cross=1 sending them to another host, still reach the body; six hops fail
  // at the Start stage.
  auto r = support::http_download(url("/redirect/5?to=/bytes/1000&cross=1"), rec.handlers());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(rec.body, pattern(0, 1000));
  auto six = support::http_download(url("/redirect/6?to=/bytes/1000"), rec.handlers());
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().stage, support::DownloadStage::Start);
}

TEST_F(HttpDownload, SilenceInTheBodyStopsItAndKeepsWhatCame) {
  support::DownloadOptions opts;
  // With 1500 ms the error text reports the time-out in milliseconds; the next test shows the
  // seconds form for a whole-second setting.
  opts.read_timeout = std::chrono::milliseconds(1500);
  Recorder rec;
  // The site sends 100000 bytes and then stays silent for 60 seconds; the bytes already delivered
  // stay in the recorder.
  auto r = support::http_download(url("/stall/body?bytes=1000000&after=100000&seconds=60"), rec.handlers(), opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, support::DownloadStage::Body);
  EXPECT_EQ(r.error().text, "Operation timed out: no data received for 1500 milliseconds");
  EXPECT_EQ(rec.body, pattern(0, 100000));
}

TEST_F(HttpDownload, SilenceBeforeOrRightAfterTheHead) {
  support::DownloadOptions opts;
  opts.read_timeout = std::chrono::seconds(1);
  Recorder rec;
  // Silence before any head is a Start failure with no start call; silence after a head announcing
  // 10 bytes is a Body failure after exactly one start.
  auto before = support::http_download(url("/stall/head?seconds=60"), rec.handlers(), opts);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().stage, support::DownloadStage::Start);
  EXPECT_EQ(before.error().text, "Operation timed out: no data received for 1 seconds");
  EXPECT_TRUE(rec.starts.empty());

  auto after = http_download(url("/stall/headers?seconds=60&length=10"), rec.handlers(), opts);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().stage, support::DownloadStage::Body);
  EXPECT_EQ(rec.starts.size(), 1u);
}

TEST_F(HttpDownload, SlowButSteadyIsNeverCutOff) {
  // Longer than the read time-out in all, but never silent that long.
  support::DownloadOptions opts;
  opts.read_timeout = std::chrono::seconds(3);
  Recorder rec;
  // 256000 / 8000 = 32 pieces at 250 ms each take about 8 seconds, longer than the 3-second
  // time-out, but no single gap comes near it, so the time-out measures silence and not the whole
  // transfer.
  auto r = support::http_download(url("/drip?bytes=256000&chunk=8000&interval=250"), rec.handlers(), opts);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(rec.body, pattern(0, 256000));
}

TEST_F(HttpDownload, DroppedConnectionIsABodyFailure) {
  Recorder rec;
  // The connection closes after 70000 of 100000 announced bytes: a Body failure that keeps the
  // prefix already received.
  auto r = support::http_download(url("/close?bytes=100000&after=70000"), rec.handlers());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, support::DownloadStage::Body);
  EXPECT_EQ(rec.body, pattern(0, 70000));
}

TEST_F(HttpDownload, SinkFailuresStopTheTransferWithTheirText) {
  // nullptr stands in for the start handler; the second chunk's failure text becomes the error
  // text unchanged, with stage Sink.
  int chunks = 0;
  support::DownloadHandlers refuse_second{nullptr, [&](std::string_view) -> Result<void> {
                                   if (++chunks == 2) return fail("No space left on device (os error 28)");
                                   return ok();
                                 }};
  // The 100000000-byte body would take far longer to read, so chunks == 2 shows the transfer
  // stopped at the refused chunk with no further calls.
  auto r = support::http_download(url("/bytes/100000000"), refuse_second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, support::DownloadStage::Sink);
  EXPECT_EQ(r.error().text, "No space left on device (os error 28)");
  EXPECT_EQ(chunks, 2);

  // A start handler that fails ends the download before any chunk is handed over; the chunk
  // handler flags a test failure if it is ever called.
  support::DownloadHandlers refuse_start{[](std::uint16_t) -> Result<void> { return fail("cannot open"); },
                                [&](std::string_view) -> Result<void> {
                                  ADD_FAILURE() << "chunk after a refused start";
                                  return ok();
                                }};
  auto s = support::http_download(url("/bytes/1000"), refuse_start);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().stage, support::DownloadStage::Sink);
  EXPECT_EQ(s.error().text, "cannot open");
}

TEST_F(HttpDownload, BodyIsCutAtTheLimit) {
  support::DownloadOptions opts;
  // With body_limit at 100000, a 300000-byte body succeeds with cut set and exactly its first
  // 100000 bytes delivered.
  opts.body_limit = 100000;
  Recorder rec;
  auto r = support::http_download(url("/bytes/300000"), rec.handlers(), opts);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->bytes, 100000u);
  EXPECT_EQ(rec.body, pattern(0, 100000));
}

TEST_F(HttpDownload, BodyOverTwoGibibytesIsCutThere) {
  std::uint64_t total = 0;
  std::string last;
  // Counts bytes instead of storing them, so a body past 2 GiB needs no buffer; last holds only
  // the most recent chunk.
  support::DownloadHandlers count{nullptr, [&](std::string_view chunk) -> Result<void> {
                           total += chunk.size();
                           last.assign(chunk);
                           return ok();
                         }};
  // 2147483649 is 2^31 + 1: the default cut falls exactly at 2^31, and the final chunk is a full
  // kDownloadChunk ending at that point.
  auto r = support::http_download(url("/bytes/2147483649"), count);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(total, 2147483648u);
  EXPECT_EQ(r->bytes, 2147483648u);
  EXPECT_EQ(last, pattern(2147483648u - support::kDownloadChunk, support::kDownloadChunk));
}

TEST_F(HttpDownload, TransportFailureIsAStartFailure) {
  Recorder rec;
  // Port 1 on the loopback address is expected to have no listener, so the failure comes from the
  // transport before any status and counts as Start.
  auto r = support::http_download("https://127.0.0.1:1/x", rec.handlers());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, support::DownloadStage::Start);
  EXPECT_FALSE(r.error().text.empty());
}

TEST(DownloadReadTimeout, SixtySecondsUnlessATestBuildIsToldOtherwise) {
  // Cleared first so that a value left in the environment cannot change the 60-second default.
  testing::unset_env("TARVEL_TEST_READ_TIMEOUT_MS");
  EXPECT_EQ(support::DownloadOptions{}.read_timeout, std::chrono::seconds(60));
  // An empty, zero, negative or non-numeric value each falls back to 60 seconds.
  for (const char* bad : {"", "0", "-5", "12x"}) {
    testing::set_env("TARVEL_TEST_READ_TIMEOUT_MS", bad);
    EXPECT_EQ(support::download_read_timeout(), std::chrono::seconds(60)) << bad;
  }
  testing::set_env("TARVEL_TEST_READ_TIMEOUT_MS", "1500");
  // A valid 1500 is expected to take effect only when kTestCaPath is non-empty; otherwise the
  // default stays 60000 ms.
  EXPECT_EQ(support::DownloadOptions{}.read_timeout, std::chrono::milliseconds(kTestCaPath.empty() ? 60000 : 1500));
  testing::unset_env("TARVEL_TEST_READ_TIMEOUT_MS");
}

}  // namespace
}  // namespace tarvel
