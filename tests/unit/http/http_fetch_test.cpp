/*
 * Exercises support::http_fetch against the shared local TestSite. It covers the headers sent,
 * conditional requests with If-None-Match, status handling, redirects and where the bearer token
 * may follow them, time-outs, gzip, body limits and the streaming FetchSink form. Each call takes
 * an optional token, an optional validator and a time-out in whole seconds. The tests then read
 * the site's request log to see exactly what was sent. Errors are plain strings, so the tests
 * check their exact text or that they hold no line break, and several tests set environment
 * variables for one call and unset them afterwards.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string_view>
#include <vector>

#include "common/portable.h"
#include "common/test_site.h"
#include "support/http.h"

namespace tarvel {
namespace {

using testing::TestSite;

// One site for the whole program: starting Python for every test costs more than the tests.
TestSite& site() {
  static TestSite s;
  return s;
}

class HttpFetch : public ::testing::Test {
 protected:
  // Each test starts from a reset site, so requests() counts only what that test sent.
  void SetUp() override {
    TARVEL_REQUIRE_SITE(site());
    site().reset();
  }
  std::string url(const std::string& path) { return site().url() + path; }
};

// Expected bytes for a range of the site's generated bodies; offset is added to each index before
// the byte is computed.
std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = TestSite::pattern_byte(offset + i);
  return s;
}

// Elapsed seconds as a double on the monotonic clock, used to bound how long a time-out took.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(HttpFetch, SendsItsHeadersAndGivesBodyStatusAndEtag) {
  site().set("/feed", 200, "{\"a\":1}", {{"ETag", "\"v1\""}, {"Content-Type", "application/json"}});
  // With no token and no validator the request must carry neither Authorization nor If-None-Match,
  // but it still asks for gzip.
  auto r = support::http_fetch(url("/feed"), std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_EQ(r->etag, "\"v1\"");

  auto reqs = site().requests("/feed");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent").second, "TarvelApp/26.11.2208");
  EXPECT_NE(reqs[0].header("Accept-Encoding").second.find("gzip"), std::string::npos);
  EXPECT_FALSE(reqs[0].header("Authorization").first);
  EXPECT_FALSE(reqs[0].header("If-None-Match").first);
}

TEST_F(HttpFetch, BearerAndValidatorAreSentAsGiven) {
  // A weak validator with quotes and a space is sent byte for byte, and the token gets the Bearer
  // prefix.
  auto r = support::http_fetch(url("/echo"), std::string("tok-1"), std::string("W/\"x y\""), 20);
  ASSERT_TRUE(r) << r.error();
  auto reqs = site().requests("/echo");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization").second, "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("If-None-Match").second, "W/\"x y\"");
}

TEST_F(HttpFetch, EmptyTokenStillSendsAuthorization) {
  // An empty token, unlike nullopt, still sends Authorization; only the Bearer prefix is checked,
  // since nothing may follow it.
  ASSERT_TRUE(support::http_fetch(url("/echo"), std::string(), std::nullopt, 20));
  auto reqs = site().requests("/echo");
  ASSERT_EQ(reqs.size(), 1u);
  auto [found, value] = reqs[0].header("Authorization");
  EXPECT_TRUE(found);
  EXPECT_EQ(value.rfind("Bearer", 0), 0u) << value;
}

TEST_F(HttpFetch, LineBreaksInHeaderValuesAreRefusedBeforeSending) {
  // CR LF, a lone LF and an embedded NUL (the length-3 constructor keeps it) are each refused for
  // both headers, and the error names the header.
  for (std::string bad : {std::string("t\r\nX-Injected: 1"), std::string("t\nX"), std::string("t\0x", 3)}) {
    auto token = support::http_fetch(url("/echo"), bad, std::nullopt, 20);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "invalid header value for Authorization");
    auto validator = support::http_fetch(url("/echo"), std::nullopt, bad, 20);
    ASSERT_FALSE(validator);
    EXPECT_EQ(validator.error(), "invalid header value for If-None-Match");
  }
  // The request log is empty, so the refusal happens before anything is sent.
  EXPECT_TRUE(site().requests().empty());
}

TEST_F(HttpFetch, MatchingValidatorGives304WithEtag) {
  site().set("/pack", 200, "PACKDATA", {{"ETag", "\"7\""}});
  // A matching validator makes the site answer 304 with no body, yet the ETag is still reported; a
  // non-matching one gets the full 200 below.
  auto r = support::http_fetch(url("/pack"), std::nullopt, std::string("\"7\""), 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 304);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->etag, "\"7\"");

  auto miss = support::http_fetch(url("/pack"), std::nullopt, std::string("\"6\""), 20);
  ASSERT_TRUE(miss) << miss.error();
  EXPECT_EQ(miss->status, 200);
  EXPECT_EQ(miss->body, "PACKDATA");
}

TEST_F(HttpFetch, FirstEtagWinsAndAbsentEtagIsEmpty) {
  // Two ETag headers that differ only in case: the first one listed wins, so the name is matched
  // without regard to case.
  site().set("/two", 200, "x", {{"etag", "\"first\""}, {"ETag", "\"second\""}});
  auto r = support::http_fetch(url("/two"), std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->etag, "\"first\"");

  site().set("/none", 200, "x");
  auto n = support::http_fetch(url("/none"), std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(n) << n.error();
  // With no ETag header the field is an empty optional, not an empty string.
  EXPECT_FALSE(n->etag.has_value());
}

TEST_F(HttpFetch, StatusOf400OrMoreFailsWithUrlAndStatus) {
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/status/404", 404}, {"/status/400", 400}, {"/status/500?x=1&y=%20", 500}, {"/status/599", 599}};
  for (const auto& c : cases) {
    // Each 4xx or 5xx fails with the URL exactly as asked, query included, then "answered" and the
    // code; sending a token does not change this.
    auto r = support::http_fetch(url(c.path), std::string("t"), std::nullopt, 20);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), url(c.path) + " answered " + std::to_string(c.status));
  }
}

TEST_F(HttpFetch, StatusesBelow400Succeed) {
  // Every status from 200 to 299 tried, including a 204 with an empty body, succeeds and reports
  // its own code.
  for (int status : {200, 201, 204, 203, 299}) {
    site().set("/s", status, status == 204 ? "" : "b");
    auto r = support::http_fetch(url("/s"), std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->status, status);
  }
}

// A URL as one query value.
std::string query_value(std::string_view text) {
  // Percent-encodes every byte except ASCII letters, digits and - . _ ~ as two uppercase hex
  // digits, so '/' (0x2F) becomes %2F and ':' (0x3A) becomes %3A.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST_F(HttpFetch, FollowsFiveRedirectsButNotSix) {
  // With a token the redirects within the origin are taken by hand, and the rest by the client
  // once one leaves it: the count must stay the same wherever that happens.
  auto chain = [&](int n, int leave_at) {
    // A negative leave_at keeps every hop on this site, leave_at == n sends all n hops to the
    // other host through cross=1, and otherwise one hop here points at other_url, whose own n - 1
    // hops finish the chain.
    if (leave_at < 0) return "/redirect/" + std::to_string(n) + "?to=/static/hello.txt";
    if (leave_at == n) return "/redirect/" + std::to_string(n) + "?to=/static/hello.txt&cross=1";
    return "/redirect/1?to=" + query_value(site().other_url() + "/redirect/" + std::to_string(n - 1) + "?to=/static/hello.txt");
  };
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("t")})
    for (int leave : {-1, 1, 5}) {
      auto five = support::http_fetch(url(chain(5, leave)), token, std::nullopt, 20);
      ASSERT_TRUE(five) << leave << ": " << five.error();
      EXPECT_EQ(five->status, 200);
      EXPECT_EQ(five->body, "hello from the test site\n");
      EXPECT_TRUE(five->etag.has_value());
      EXPECT_FALSE(five->cut);

      // For leave 5 the six-hop chain passes 6, so it still takes the all-cross form and not the
      // one-hop-then-away form.
      auto six = support::http_fetch(url(chain(6, leave == 5 ? 6 : leave)), token, std::nullopt, 20);
      ASSERT_FALSE(six) << leave;
      EXPECT_EQ(six.error(), "Maximum (5) redirects followed");
    }
  // Six successful five-hop runs (2 token states × 3 chain shapes) each reached the file once, and
  // no six-hop run reached it.
  EXPECT_EQ(site().requests("/static/hello.txt").size(), 6u);
}

TEST_F(HttpFetch, AuthorizationStaysWithinTheOriginAskedFor) {
  // Two more listeners, one TLS and one plain, give the same host under another port or another
  // scheme.
  const int tls_port = site().listen_again(true);
  const int plain_port = site().listen_again(false);
  ASSERT_NE(tls_port, 0);
  ASSERT_NE(plain_port, 0);
  // here is how Host reads on this origin; away reaches the same server under a different host
  // name.
  const std::string here = "localhost:" + std::to_string(site().port());
  const std::string away = "127.0.0.1:" + std::to_string(site().port());
  struct Case {
    std::string path;
    std::vector<bool> token;  // for each request in turn: whether it carried the token
    std::string last_host;
  } cases[] = {
      {"/echo", {true}, here},
      {"/redirect/1?to=/echo", {true, true}, here},
      {"/redirect/1?to=/echo&status=307", {true, true}, here},
      {"/redirect/1?to=/echo&status=308", {true, true}, here},
      {"/redirect/3?to=/echo", {true, true, true, true}, here},
      {"/redirect/1?to=" + query_value(url("/echo")), {true, true}, here},
      // Another host, another port, another scheme: the token stays behind.
      {"/redirect/2?to=/echo&cross=1", {true, true, false}, away},
      {"/redirect/1?to=" + query_value("https://localhost:" + std::to_string(tls_port) + "/echo"), {true, false},
       "localhost:" + std::to_string(tls_port)},
      {"/redirect/1?to=" + query_value("http://localhost:" + std::to_string(plain_port) + "/echo"), {true, false},
       "localhost:" + std::to_string(plain_port)},
      // Away and back again: still without it.
      {"/redirect/1?to=" + query_value(site().other_url() + "/redirect/1?to=" + query_value(url("/echo"))),
       {true, false, false},
       here},
  };
  for (const auto& c : cases) {
    site().reset();
    // Every case sends both token and validator, and the site is reset per case so requests()
    // holds only this chain.
    auto r = support::http_fetch(url(c.path), std::string("secret"), std::string("\"v\""), 20);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.path;
    const auto reqs = site().requests();
    // One request per hop plus the final one, each checked against its expected token flag;
    // If-None-Match and User-Agent go on every hop, whatever the origin.
    ASSERT_EQ(reqs.size(), c.token.size()) << c.path;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const auto [found, value] = reqs[i].header("Authorization");
      EXPECT_EQ(found, c.token[i]) << c.path << " request " << i;
      if (found) {
        EXPECT_EQ(value, "Bearer secret") << c.path;
      }
      EXPECT_EQ(reqs[i].header("If-None-Match").second, "\"v\"") << c.path << " request " << i;
      EXPECT_EQ(reqs[i].header("User-Agent").second, "TarvelApp/26.11.2208") << c.path;
    }
    EXPECT_EQ(reqs.back().path, "/echo") << c.path;
    EXPECT_EQ(reqs.back().header("Host").second, c.last_host) << c.path;
  }
  // A failing status after a redirect still names the address asked for.
  const std::string asked = url("/redirect/1?to=/status/404");
  auto gone = support::http_fetch(asked, std::string("secret"), std::nullopt, 20);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), asked + " answered 404");
}

TEST_F(HttpFetch, OverallTimeoutBoundsEveryPhase) {
  // Silence before the head, after the head, and in the middle of the body.
  for (std::string path : {"/stall/head?seconds=30", "/stall/headers?seconds=30&length=100",
                           "/stall/body?bytes=1000000&after=300000&seconds=30"}) {
    const auto t = std::chrono::steady_clock::now();
    // With an overall limit of 2 seconds, each stall, whether before the head, right after it or
    // partway through the body, must end in a time-out taking between 1.9 and 10 seconds.
    auto r = support::http_fetch(url(path), std::nullopt, std::nullopt, 2);
    const double took = seconds_since(t);
    ASSERT_FALSE(r) << path;
    // Matching "imed out" accepts both "Timed out" and "timed out".
    EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
    EXPECT_GE(took, 1.9) << path;
    EXPECT_LT(took, 10) << path;
  }
}

TEST_F(HttpFetch, ZeroSecondsFailsAtOnce) {
  // A zero limit is expected to fail instead of waiting out the 30-second stall; only the failure
  // is checked.
  auto r = support::http_fetch(url("/stall/head?seconds=30"), std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(r);
}

TEST_F(HttpFetch, GzipIsAskedForAndUndone) {
  auto r = support::http_fetch(url("/gzip/300000"), std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, pattern(0, 300000));
}

TEST_F(HttpFetch, ChunkedBodyIsReadToItsEnd) {
  auto r = support::http_fetch(url("/bytes/3000001?chunked=1"), std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, pattern(0, 3000001));
}

TEST_F(HttpFetch, BodyOverOneGibibyteIsCutWithoutError) {
  // 1073741825 is 2^30 + 1: the whole-body fetch keeps exactly 2^30 bytes, sets cut and still
  // succeeds; the 600-second limit leaves time to move a gibibyte.
  auto r = support::http_fetch(url("/bytes/1073741825"), std::nullopt, std::nullopt, 600);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(r->body.size(), 1073741824u);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->body.substr(0, 1000), pattern(0, 1000));
  EXPECT_EQ(r->body.substr(1073741824 - 1000), pattern(1073741824 - 1000, 1000));
}

// What a sink heard: the statuses it was started with and the bytes, in order.
struct Heard {
  // Every start status in order; a correct fetch calls start once, with the final status.
  std::vector<std::uint16_t> starts;
  std::string bytes;
  support::FetchSink sink() {
    return {[this](std::uint16_t status) -> Result<void> {
              starts.push_back(status);
              return ok();
            },
            [this](std::string_view b) -> Result<void> {
              // A chunk that arrives before any start is turned into a fetch failure, so a wrong
              // order shows up as an error.
              if (starts.empty()) return fail("bytes before the start");
              bytes.append(b);
              return ok();
            }};
  }
};

TEST_F(HttpFetch, OnlyTheFinalAnswersBodyIsKept) {
  // A redirect's own body never reaches the sink, whether the client or the fetch (with a
  // token, by hand) follows it.
  site().set("/moved", 302, "the redirect's own body", {{"Location", "/bytes/70000?chunked=1"}});
  site().set("/empty", 200, "");
  site().set("/tagged", 200, "PACK", {{"ETag", "\"7\""}});
  struct Case {
    std::string path;
    std::optional<std::string> token, if_none_match;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"/bytes/3000001?chunked=1", std::nullopt, std::nullopt, 200, pattern(0, 3000001)},
      {"/gzip/300000", std::nullopt, std::nullopt, 200, pattern(0, 300000)},
      {"/moved", std::nullopt, std::nullopt, 200, pattern(0, 70000)},
      {"/moved", std::string("t"), std::nullopt, 200, pattern(0, 70000)},
      {"/redirect/3?to=/moved", std::string("t"), std::nullopt, 200, pattern(0, 70000)},
      {"/empty", std::string("t"), std::nullopt, 200, ""},
      {"/tagged", std::nullopt, std::string("\"7\""), 304, ""},
  };
  for (const auto& c : cases) {
    Heard heard;
    // With a sink the body goes to the sink alone: r->body stays empty and r->length counts the
    // bytes delivered, and the 304 case starts the sink with 304 and no bytes.
    auto r = support::http_fetch(url(c.path), c.token, c.if_none_match, 20, heard.sink());
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(heard.starts, std::vector<std::uint16_t>{c.status}) << c.path;
    EXPECT_TRUE(heard.bytes == c.body) << c.path << ": " << heard.bytes.size() << " bytes";
    EXPECT_EQ(r->length, c.body.size()) << c.path;
    EXPECT_TRUE(r->body.empty()) << c.path;
    // The whole-body fetch keeps the same bytes.
    auto kept = support::http_fetch(url(c.path), c.token, c.if_none_match, 20);
    ASSERT_TRUE(kept) << c.path << ": " << kept.error();
    EXPECT_TRUE(kept->body == c.body) << c.path << ": " << kept->body.size() << " bytes";
  }
  // A refused status or no answer at all: the sink never starts.
  for (std::string path : {"/status/404", "/drop"}) {
    Heard heard;
    // A 404 and a dropped connection both fail before the sink's start is called.
    ASSERT_FALSE(support::http_fetch(url(path), std::nullopt, std::nullopt, 20, heard.sink())) << path;
    EXPECT_TRUE(heard.starts.empty()) << path;
  }
}

TEST_F(HttpFetch, SinkFailureStopsTheFetchWithItsText) {
  int pieces = 0;
  // nullptr stands in for start; the third piece is refused, and the error is the sink's text
  // unchanged.
  support::FetchSink full{nullptr, [&](std::string_view) -> Result<void> {
                            if (++pieces == 3) return fail("No space left on device (os error 28)");
                            return ok();
                          }};
  const auto t = std::chrono::steady_clock::now();
  // /endless never finishes, so ending within 10 seconds with pieces == 3 shows the fetch stopped
  // at the sink's refusal.
  auto r = support::http_fetch(url("/endless"), std::nullopt, std::nullopt, 20, full);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  EXPECT_EQ(pieces, 3);
  EXPECT_LT(seconds_since(t), 10);

  // A start that refuses fails the fetch both for a 10-byte body and for an empty one, so start
  // runs even when no bytes follow.
  support::FetchSink refused{[](std::uint16_t) -> Result<void> { return fail("Permission denied (os error 13)"); },
                             nullptr};
  for (std::string path : {"/bytes/10", "/empty"}) {
    // Set inside the loop so the route exists when the second pass asks for /empty.
    site().set("/empty", 200, "");
    auto e = support::http_fetch(url(path), std::nullopt, std::nullopt, 20, refused);
    ASSERT_FALSE(e) << path;
    EXPECT_EQ(e.error(), "Permission denied (os error 13)") << path;
  }
}

TEST_F(HttpFetch, TestBuildsLowerTheCutThroughTheEnvironment) {
  // A limit of 100000 from the environment: exactly 100000 bytes is not cut, one byte more is, and
  // an endless body stops at 100000; the sink and whole-body forms agree on length, cut and bytes.
  testing::set_env("TARVEL_TEST_FETCH_BODY_LIMIT", "100000");
  struct Case {
    std::string path;
    std::uint64_t length;
    bool cut;
  } cases[] = {{"/bytes/100000", 100000, false}, {"/bytes/100001", 100000, true}, {"/endless", 100000, true}};
  for (const auto& c : cases) {
    Heard heard;
    auto sunk = support::http_fetch(url(c.path), std::nullopt, std::nullopt, 20, heard.sink());
    auto kept = support::http_fetch(url(c.path), std::nullopt, std::nullopt, 20);
    ASSERT_TRUE(sunk && kept) << c.path;
    EXPECT_EQ(std::make_pair(sunk->length, sunk->cut), std::make_pair(c.length, c.cut)) << c.path;
    EXPECT_EQ(std::make_pair(kept->length, kept->cut), std::make_pair(c.length, c.cut)) << c.path;
    EXPECT_TRUE(heard.bytes == pattern(0, c.length) && kept->body == heard.bytes) << c.path;
  }
  testing::unset_env("TARVEL_TEST_FETCH_BODY_LIMIT");
  // Once the variable is unset, fetch_body_limit returns the built-in kFetchBodyLimit again.
  EXPECT_EQ(support::fetch_body_limit(), support::kFetchBodyLimit);
}

TEST_F(HttpFetch, BrokenBodiesFailWithTheReadError) {
  // A dropped connection, and a body that claims gzip but is not.
  site().set("/badgz", 200, "this is not gzip at all", {{"Content-Encoding", "gzip"}});
  // A connection closed after 5000 of 100000 bytes, and a body labelled gzip that is plain text,
  // both fail with a non-empty, one-line error.
  for (std::string path : {"/close?bytes=100000&after=5000", "/badgz"}) {
    auto r = support::http_fetch(url(path), std::nullopt, std::nullopt, 20);
    ASSERT_FALSE(r) << path;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
}

TEST_F(HttpFetch, TransportFailuresGiveTheClientText) {
  // A name under the reserved .invalid domain, a port with no listener, an unsupported scheme and
  // text that is no URL each fail with a one-line error.
  for (std::string bad : {"https://name-that-does-not-resolve.invalid/", "https://127.0.0.1:1/",
                          "ftp://localhost/file", "not a url"}) {
    auto r = support::http_fetch(bad, std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
  }
}

TEST_F(HttpFetch, ProxyVariablesAreIgnored) {
  // A proxy that is not there would make every request fail if it were used.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    testing::set_env(name, "http://127.0.0.1:1");
  // The variables are unset before asserting, so a failed assertion cannot leave them set for
  // later tests.
  auto r = support::http_fetch(url("/static/hello.txt"), std::nullopt, std::nullopt, 10);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) testing::unset_env(name);
  ASSERT_TRUE(r) << r.error();
}

TEST(HttpTrust, CertificateOutsideTheBuiltInRootsIsRefused) {
  // The system's own store settings must not widen what is trusted.
  const std::string own = TestSite::certs_folder() + "/untrusted.pem";
  // A second site with its own certificate, separate from the shared one, guarded the way the
  // fixture guards the shared site.
  TestSite other(0, "untrusted");
  TARVEL_REQUIRE_SITE(other);
  testing::set_env("SSL_CERT_FILE", own.c_str());
  testing::set_env("CURL_CA_BUNDLE", own.c_str());
  auto r = support::http_fetch(other.url() + "/echo", std::nullopt, std::nullopt, 10);
  testing::unset_env("SSL_CERT_FILE");
  testing::unset_env("CURL_CA_BUNDLE");
  ASSERT_FALSE(r);
  // No request was logged, so the refusal came before any HTTP request was sent.
  EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace tarvel
