#include <gtest/gtest.h>

#include "support/ascii.h"
#include "support/utf8.h"

using namespace tarvel;

TEST(Ascii, OnlyAsciiLettersChangeCase) {
  // Bytes of UTF-8 letters (Ä is C3 84) and signed chars above 0x7F stay as they are.
  EXPECT_EQ(support::ascii_lowered("Content-TYPE \xC3\x84\xC3\xA4 @[`{ AZ"), "content-type \xC3\x84\xC3\xA4 @[`{ az");
  EXPECT_TRUE(support::equals_ascii_nocase("X-Tarvel-Key", "x-tarvel-KEY"));
  EXPECT_FALSE(support::equals_ascii_nocase("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(support::equals_ascii_nocase("ab", "abc"));
  EXPECT_FALSE(support::equals_ascii_nocase("@", "`"));  // 0x40 and 0x60 differ by the case bit
  EXPECT_TRUE(support::starts_with_ascii_nocase("Location: /x", "location:"));
  EXPECT_FALSE(support::starts_with_ascii_nocase("Loc", "location:"));
}

TEST(Utf8Lossy, ReplacesMaximalBadSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead is bad on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      // A sequence cut short after a good start is one replacement, whatever follows it.
      {"\xE2", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xE2\x82\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(support::utf8_lossy(in), want) << support::debug_quoted(in);
    EXPECT_EQ(support::is_utf8(in), in == want) << support::debug_quoted(in);
  }
}

TEST(Utf8, CharAtReadsWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t at;
    char32_t cp;  // 0: none
    std::size_t length;
  } cases[] = {
      {"a", 0, 'a', 1},
      {"x\xC2\x85", 1, 0x85, 2},
      {"\xE3\x80\x80", 0, 0x3000, 3},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xE3\x80\x80", 1, 0, 0},  // inside a character
      {"\xE3\x80", 0, 0, 0},      // cut short
      {"\xE3\x80\xC0", 0, 0, 0},  // third byte no continuation
      {"\xC0\xA0", 0, 0, 0},      // overlong space
      {"\xED\xA0\x80", 0, 0, 0},  // surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},
      {"a", 1, 0, 0},  // at the end
  };
  for (const auto& c : cases) {
    auto got = support::utf8_char_at(c.bytes, c.at);
    ASSERT_EQ(got.has_value(), c.cp != 0) << support::debug_quoted(c.bytes) << " at " << c.at;
    if (got) {
      EXPECT_EQ(got->code_point, c.cp);
      EXPECT_EQ(got->length, c.length);
    }
  }
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceFromBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  x y \xE3\x80\x80", "x y"},
      {"\t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "x", "x"},
      {"\xC2\xA0 \n", ""},
      {"", ""},
      {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},
      // Not white space: the zero-width space and the byte-order mark.
      {"\xE2\x80\x8B" "x\xEF\xBB\xBF", "\xE2\x80\x8B" "x\xEF\xBB\xBF"},
      // Bytes that are not UTF-8 stay, even where their bits would spell a space.
      {"\xA0x\x85", "\xA0x\x85"},
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {" \xE3\x80\xC0 ", "\xE3\x80\xC0"},
      {" \xE3\x80", "\xE3\x80"},
      // A bad byte before a real space leaves the space to be trimmed.
      {"x\xFF\xE3\x80\x80", "x\xFF"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(support::trim_unicode_space(in), want) << support::debug_quoted(in);
}
