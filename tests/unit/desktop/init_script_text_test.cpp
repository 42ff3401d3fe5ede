/*
 * Checks the text init_script returns: the site-host placeholder is filled with the JSON-quoted
 * host, every call gives the same buffer, and the text is a semicolon, a block comment, then one
 * immediately called function.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/shell/main_window.h"
#include "support/json.h"
#include "lib/shell/site.h"

namespace tarvel {

TEST(InitScriptText, DefaultSiteHostIsFilledIn) {
  std::string_view s = shell::init_script();
  EXPECT_EQ(s.find("@SITE_HOST@"), std::string_view::npos);
  std::string literal = "var defaultHost = " + json::quote(shell::site_host()) + ";";
  EXPECT_NE(s.find(literal), std::string_view::npos) << literal;
  // One text for the whole process.
  EXPECT_EQ(shell::init_script().data(), s.data());
}

TEST(InitScriptText, LayoutIsSemicolonCommentThenOneCalledFunction) {
  std::string_view s = shell::init_script();
  ASSERT_TRUE(s.starts_with(";\n/*"));
  auto body = s.find("\n(function () {");
  ASSERT_NE(body, std::string_view::npos);
  EXPECT_LT(s.find("*/"), body);
  // Skips trailing line breaks, then takes the five characters that end at the last other
  // character.
  std::string_view tail = s.substr(s.find_last_not_of("\n") - 4, 5);
  EXPECT_EQ(tail, "})();");
}

}  // namespace tarvel
