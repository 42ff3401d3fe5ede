// URL patterns in the form the permission grants use.
#include <gtest/gtest.h>

#include "support/urlpattern.h"

namespace tarvel {
namespace {

TEST(UrlPattern, GrantFormsOfAHostAndItsSubdomains) {
  auto host = support::UrlPattern::parse_grant("https://example.com/*");
  auto subs = support::UrlPattern::parse_grant("https://*.example.com/*");
  ASSERT_TRUE(host && subs);
  struct Case {
    const char* url;
    bool host, subs;
  } cases[] = {
      {"https://example.com/", true, false},
      {"https://example.com", true, false},
      {"https://example.com/a/b?x=1#frag", true, false},
      {"https://EXAMPLE.com/upper", true, false},
      {"https://www.example.com/", false, true},
      {"https://a.b.c.example.com/deep?q#h", false, true},
      {"http://example.com/", false, false},
      {"http://www.example.com/", false, false},
      {"https://example.com:8443/", false, false},
      {"https://evilexample.com/", false, false},
      {"https://example.com.evil.test/", false, false},
      {"https://user:pw@example.com/", true, false},
      {"wss://example.com/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host->test(c.url), c.host) << c.url;
    EXPECT_EQ(subs->test(c.url), c.subs) << c.url;
  }
}

TEST(UrlPattern, GrantFormWidensEmptySearchHashAndRootPath) {
  struct Case {
    const char* text;
    const char* path;
    const char* search;
    const char* hash;
  } cases[] = {
      {"https://h.test", "*", "*", "*"},
      {"https://h.test/", "*", "*", "*"},
      {"https://h.test/?#", "*", "*", "*"},
      {"https://h.test/*", "/*", "*", "*"},
      {"https://h.test/app?mode=1", "/app", "mode=1", "*"},
      {"https://h.test/app#top", "/app", "*", "top"},
  };
  for (const auto& c : cases) {
    auto p = support::UrlPattern::parse_grant(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->component(support::UrlPattern::Pathname), c.path) << c.text;
    EXPECT_EQ(p->component(support::UrlPattern::Search), c.search) << c.text;
    EXPECT_EQ(p->component(support::UrlPattern::Hash), c.hash) << c.text;
  }
  // The standard form keeps them as written.
  auto plain = support::UrlPattern::parse("https://h.test/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->component(support::UrlPattern::Pathname), "/");
  EXPECT_FALSE(plain->test("https://h.test/x"));
  EXPECT_TRUE(support::UrlPattern::parse_grant("https://h.test/")->test("https://h.test/x?y#z"));
}

TEST(UrlPattern, BadPatternsFailWithOneLine) {
  // "*s/..": the ".." of a part after a wildcard climbs above the part's own start.
  // "(a**)" and the like: a quantifier with nothing to repeat (std::regex would take it and
  // backtrack without end).
  for (const char* text : {"/relative/*", "https://h.test/:a/:a", "https://h.test/(", "https://{h.test",
                           "https://h.test/*s/..", "https://h.test/(a**)", "ht(h*****)tps://h.test/", "https://h.test/(*)",
                           "https://h.test/(a?+)", "https://h.test/(a{2}*)", "https://h.test/(^*)"}) {
    auto p = support::UrlPattern::parse_grant(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().rfind("invalid URL pattern: ", 0), 0u) << p.error();
    EXPECT_EQ(p.error().find('\n'), std::string::npos);
  }
}

TEST(UrlPattern, QuantifiersOnSomethingToRepeatStillWork) {
  for (const char* text : {"https://h.test/(a*?)", "https://h.test/(a+b?)", "https://h.test/(a??)",
                           "https://h.test/((?:ab)*)", "https://h.test/([*+]{1,2})", "https://h.test/(\\*+)"}) {
    auto p = support::UrlPattern::parse(text);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error());
  }
  EXPECT_TRUE(support::UrlPattern::parse("https://h.test/(a+b?)")->test("https://h.test/aaab"));
}

TEST(UrlPattern, LongAddressesAndBacktrackingStayCheap) {
  auto grant = support::UrlPattern::parse_grant("https://h.test/*");
  ASSERT_TRUE(grant);
  std::string big = "https://h.test/" + std::string(1 << 20, 'a') + "?" + std::string(1 << 20, 'b');
  EXPECT_TRUE(grant->test(big));
  // Several wildcards over a long run of one letter: polynomial, not exponential.
  auto p = support::UrlPattern::parse("https://h.test/*a*a*a*a*a*b");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->test("https://h.test/" + std::string(400, 'a')));
  EXPECT_TRUE(p->test("https://h.test/" + std::string(400, 'a') + "b"));
}

}  // namespace
}  // namespace tarvel
