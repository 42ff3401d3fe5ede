// What the URL parser promises beyond the shared test data.
#include <gtest/gtest.h>

#include "support/idna.h"
#include "support/url.h"

namespace tarvel {
namespace {

TEST(Url, BadUtf8CountsAsReplacementCharacter) {
  // One U+FFFD for each maximal bad subpart: a sequence cut short after a good start is one.
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF\xC3", "/%EF%BF%BD%EF%BF%BD"},
      {"\xE2", "/%EF%BF%BD"},
      {"\xE2\x82", "/%EF%BF%BD"},
      {"\xE2\x82x", "/%EF%BF%BDx"},
      {"\xF0\x9F\x98", "/%EF%BF%BD"},
      {"\xE2\x82\xAC", "/%E2%82%AC"},
  };
  for (const auto& [path, want] : cases) {
    auto u = support::url_parse("https://h/" + path);
    ASSERT_TRUE(u) << want;
    EXPECT_EQ(u->pathname(), want);
  }
  auto q = support::url_parse("https://h/?\xE2\x82#\xE2\x82");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->href(), "https://h/?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(support::url_parse(std::string("https://\xFF/")));  // U+FFFD is no valid host
}

TEST(Url, FailuresAreOneLineTexts) {
  EXPECT_EQ(support::url_parse("/relative").error(), "invalid URL: relative address without a base");
  EXPECT_EQ(support::url_parse("https://h:70000/").error(), "invalid URL: port out of range");
  EXPECT_EQ(support::url_parse("http://[::1/").error(), "invalid URL: unclosed IPv6 address");
}

TEST(Url, RawComponentsTellAbsentFromEmpty) {
  auto a = support::url_parse("https://h/p?#");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->query(), "");
  EXPECT_EQ(a->fragment(), "");
  EXPECT_EQ(a->search(), "");
  auto b = support::url_parse("mailto:x@y");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_host());
  EXPECT_TRUE(b->has_opaque_path());
  EXPECT_FALSE(b->query().has_value());
  EXPECT_EQ(support::url_parse("http://127.1/")->host_kind(), support::Url::HostKind::IPv4);
}


// Hosts with symbols, emoji and other letters take their ASCII form by UTS #46 as the URL
// Standard sets it up: hyphen and length rules off, the joiner and Bidi rules on.
TEST(Url, InternationalHostsTakeTheirAsciiForm) {
  const std::string long_label(70, 'a');
  const struct {
    std::string input, hostname;
  } cases[] = {
      {"http://\u2603.net/", "xn--n3h.net"},
      {"http://xn--n3h/", "xn--n3h"},  // the ASCII form the webview hands over
      {"http://XN--N3H.net/", "xn--n3h.net"},
      {"https://\U0001F4A9.la/", "xn--ls8h.la"},
      {"https://xn--ls8h.la/", "xn--ls8h.la"},
      {"http://\U0001F6B2.com/", "xn--h78h.com"},
      {"https://fa\u00DF.de/", "xn--fa-hia.de"},  // non-transitional: ß stays
      {"http://-\u2603-.net/", "xn-----fsx.net"},  // leading and trailing hyphens allowed
      {"http://" + long_label + "\u2603.net/", "xn--" + long_label + "-nw07c.net"},  // no DNS length limit
  };
  for (const auto& c : cases) {
    auto u = support::url_parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->hostname(), c.hostname) << c.input;
    EXPECT_EQ(support::url_parse(u->href())->href(), u->href()) << c.input;
  }
}

// A long host goes through the conversion in pieces; the answer is the one a short host
// gives, and the Bidi rule still spans every label, however far apart they stand.
TEST(Url, LongHostsConvertLikeShortOnes) {
  std::string filler;
  for (int i = 0; i < 2000; ++i) filler += "a.";
  const struct {
    std::string domain;  // filler goes in place of the "~"
    const char* want;    // the ASCII form, filler as "~"; or the error
    bool ok;
  } cases[] = {
      {"~\u00E4", "~xn--4ca", true},
      {"\u00E4.~", "xn--4ca.~", true},
      {"~\u05D0.~\u00E4.", "~xn--4db.~xn--4ca.", true},
      {"~XN--N3H\u3002~", "~xn--n3h.~", true},  // an ideographic full stop is a dot too
      {"~\u00E4\uFF61~\uFF0E", "~xn--4ca.~.", true},  // so are the halfwidth and fullwidth ones
      {"0a.~\u05D0", "breaks the bidi rule", false},
      {"\u05D0.~0a", "breaks the bidi rule", false},
      {"0a.~\u00E4", "~", true},
      {"~\uE000.~", "disallowed code point", false},
      {"~a\u200Db", "misplaced joiner", false},
  };
  auto expand = [&](std::string text) {
    for (auto at = text.find('~'); at != std::string::npos; at = text.find('~', at + filler.size()))
      text.replace(at, 1, filler);
    return text;
  };
  for (const auto& c : cases) {
    auto r = support::idna_to_ascii(expand(c.domain));
    if (!c.ok) {
      ASSERT_FALSE(r) << c.domain;
      EXPECT_EQ(r.error(), c.want) << c.domain;
      continue;
    }
    ASSERT_TRUE(r) << c.domain << ": " << r.error();
    if (c.domain.starts_with("0a."))
      EXPECT_EQ(*r, "0a." + filler + "xn--4ca") << c.domain;
    else
      EXPECT_EQ(*r, expand(c.want)) << c.domain;
  }

  // Many labels outside ASCII through the parser, after dots and ideographic full stops.
  std::string host, want;
  for (int i = 0; i < 200000; ++i) host += i % 2 ? "\u00E4." : "\u00E4\u3002", want += "xn--4ca.";
  auto u = support::url_parse("https://" + host + "example/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->hostname(), want + "example");
}

TEST(Url, HostsThatUts46Refuses) {
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"http://a\u200Db.net/", "misplaced joiner"},
      {"http://\u05D0a.net/", "breaks the bidi rule"},
      {"http://\u0300a.net/", "label starts with a combining mark"},
      {"http://xn--a.net/", "invalid punycode label"},
      {"http://\uE000.net/", "disallowed code point"},
      {"http://\u2603\uFF05.net/", "forbidden character in host"},  // ％ maps to %
  };
  for (const auto& c : cases) {
    auto u = support::url_parse(c.input);
    ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
    EXPECT_NE(u.error().find(c.error), std::string::npos) << c.input << ": " << u.error();
    EXPECT_EQ(u.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvel
