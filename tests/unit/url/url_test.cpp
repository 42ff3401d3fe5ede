// What the URL parser promises beyond the shared test data.
#include <gtest/gtest.h>

#include "support/url.h"

namespace tarvel {
namespace {

TEST(Url, BadUtf8CountsAsReplacementCharacter) {
  auto u = support::url_parse(std::string("https://h/\xFF\xC3"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pathname(), "/%EF%BF%BD%EF%BF%BD");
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

}  // namespace
}  // namespace tarvel
