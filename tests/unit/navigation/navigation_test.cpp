// Which addresses stay in the window and which go to the system's default handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "platform/opener.h"
#include "support/build_config.h"

namespace tarvel {
namespace {

// The fixture swaps the platform opener for one that records each address it is handed, so a test
// can check which refused addresses went to the system's handler without opening anything.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_opener([this](const std::string& url) { opened.push_back(url); });
  }
  // Clearing the opener stops later tests from calling into a fixture that no longer exists.
  void TearDown() override { platform::set_opener(nullptr); }
  std::vector<std::string> opened;
};

// Both hosts are namespace-scope constants, built once before any test runs.
const std::string site(shell::site_host());
const std::string pay(PAYMENT_DOMAIN);

TEST(SiteHost, MatchesTheHostAndSubdomainsOnly) {
  // An empty host would make the checks below say nothing about matching.
  ASSERT_FALSE(site.empty());
  EXPECT_TRUE(shell::is_site_host(site));
  EXPECT_TRUE(shell::is_site_host("www." + site));
  EXPECT_TRUE(shell::is_site_host("a.b.c." + site));
  EXPECT_FALSE(shell::is_site_host("evil" + site));        // no dot before the site's letters
  EXPECT_FALSE(shell::is_site_host(site + ".evil.test"));  // site's host as a prefix
  // Swapping the first letter for a dot leaves a name that starts with an empty label, which must
  // not count as a subdomain.
  EXPECT_FALSE(shell::is_site_host("." + site.substr(1)));
  EXPECT_FALSE(shell::is_site_host(""));
  // Same length as the host, differing only in its first letter.
  EXPECT_FALSE(shell::is_site_host("x" + site.substr(1)));
}

TEST_F(Navigation, AllowedInTheWindow) {
  const std::vector<std::string> allowed = {
      "https://" + site + "/",
      "https://" + site + ":8443/any/path?q=1#f",
      "http://" + site + "/plain-http",
      "https://deep.sub." + site + "/",
      "HTTPS://" + site + "/upper-case-scheme",
      "https://B\u00FCcher." + site + "/",  // IDNA host, compared in its ASCII form
      "https://" + pay + "/checkout",
      "https://api." + pay + "/",
      "http://tarvel.localhost/index.html",
      "https://tarvel.localhost:1234/",
      "tarvel://localhost/index.html",
      "about:blank",
      "about:srcdoc",
      "data:text/html,<p>hi</p>",
      "blob:https://elsewhere.test/0b4c-11",
  };
  // A true result keeps the address in the window.
  for (const auto& url : allowed) EXPECT_TRUE(shell::navigation_policy(url)) << url;
  EXPECT_TRUE(opened.empty());
}

TEST_F(Navigation, RefusedAndOpenedOutside) {
  const std::vector<std::string> outside = {
      "https://elsewhere.test/page",
      "https://evil" + site + "/",
      "https://" + site + ".evil.test/",
      "http://" + pay + ".evil.test/",
      "http://xn--n3h/",  // hosts with symbols, in the ASCII form the webview hands over
      "https://xn--ls8h.la/",
      "http://\u2603.net/",
      "mailto:someone@elsewhere.test",
      "tel:+15551234",
  };
  for (const auto& url : outside) EXPECT_FALSE(shell::navigation_policy(url)) << url;
  // Each refused web, mail or phone address goes to the opener exactly once, in the order it was
  // refused.
  EXPECT_EQ(opened, outside);
}

// These schemes are refused even on the site's own host, and none is passed on: the scheme decides
// before the host does.
TEST_F(Navigation, RefusedAndNothingOpened) {
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "myapp://open?x=1", "javascript:alert(1)", "ftp://" + site + "/",
                                "ws://" + site + "/", "not a url", ""})
    EXPECT_FALSE(shell::navigation_policy(url)) << url;
  EXPECT_TRUE(opened.empty());
}

TEST_F(Navigation, OpenerFailureLeavesTheNavigationRefused) {
  // An opener that throws must not let the exception out of navigation_policy; the address stays
  // refused.
  platform::set_opener([](const std::string&) { throw std::runtime_error("no handler"); });
  EXPECT_FALSE(shell::navigation_policy("https://elsewhere.test/"));
}

}  // namespace
}  // namespace tarvel
