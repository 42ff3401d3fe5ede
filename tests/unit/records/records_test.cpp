/*
 * Tests the record readers and writers: percent decoding, cache meta JSON, install requests,
 * installed-module files, download lists, and version parsing, comparison and display. Each
 * writer's output is read back and compared with the record it came from. Each record's
 * field-index lookup is checked for exact, case-sensitive names. Reader errors are compared by
 * their full text, including line and column.
 */
#include <gtest/gtest.h>

#include "cache/meta.h"
#include "lib/modules/install_request.h"
#include "lib/modules/installed.h"
#include "support/json.h"
#include "support/json_record.h"
#include "update/downloads.h"
#include "update/version.h"

using namespace tarvel;

TEST(PercentDecode, OnePassAndReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  // Decoding is one pass: "%2541" gives "%41", not "A". A % not followed by two hex digits is kept
  // as it stands, and + is never turned into a space. Bytes that don't form valid UTF-8 become
  // U+FFFD, one per broken piece: E0 cannot be followed by 80, so %E0%80 gives two, while %E1%80
  // is a cut-short sequence and gives one.
  const Case cases[] = {
      {"%41", "A"},
      {"%c3%a9", "\xc3\xa9"},
      {"%C3%A9", "\xc3\xa9"},
      {"100%", "100%"},
      {"a%4", "a%4"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"%+F", "%+F"},
      {"% F", "% F"},
      {"%-1", "%-1"},
      {"a+b", "a+b"},
      {"%FF", "\xef\xbf\xbd"},
      {"x%C3", "x\xef\xbf\xbd"},
      {"%E0%80A", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
      {"%E1%80A", "\xef\xbf\xbd" "A"},
      {"%F0%9F%98%80", "\xf0\x9f\x98\x80"},
      {"%ED%A0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"%7B%22url%22%3A%22%2Flib%2Fmw%2Fx%22%7D", "{\"url\":\"/lib/mw/x\"}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cache::percent_decode(c.in), c.out) << c.in;
}

TEST(Meta, WritesAllSixMembersAndReadsBack) {
  cache::Meta m;
  m.url = "/platform/mosswright/api/mw/library";
  m.type = "application/json";
  // A default Meta still writes all six members, with empty strings and false. Comparing the exact
  // text pins their order.
  EXPECT_EQ(cache::meta_to_json(m),
            R"({"url":"/platform/mosswright/api/mw/library","sha":"","type":"application/json","etag":"","immutable":false,"feed":false})");
  // The members in written order are url, sha, type, etag, immutable and feed. Every field is set
  // away from its default, so the round trip below checks each one.
  cache::Meta full{"/lib/mw/\xc3\xa9?q=1", std::string(64, 'a'), "text/plain", "W/\"x\"", true, true};
  std::string text = cache::meta_to_json(full);
  // The quotes inside the etag come out escaped.
  EXPECT_NE(text.find(R"("etag":"W/\"x\"")"), std::string::npos);
  auto back = cache::parse_meta_bytes(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  EXPECT_EQ(json::field_index<cache::kMeta>("immutable"), static_cast<int>(cache::MetaField::Immutable));
  // Name lookup is case-sensitive, so "URL" finds no field.
  EXPECT_EQ(json::field_index<cache::kMeta>("URL"), std::nullopt);
}

TEST(Meta, DeepMembersReadOrFailWithAText) {
  // A million levels of nesting shows that depth alone neither exhausts the reader nor changes its
  // error.
  const std::size_t kDepth = 1000000;
  std::string deep(kDepth, '[');
  // Unknown member: skipped whatever its depth.
  auto ok = cache::parse_meta("{\"url\":\"a\",\"x\":" + deep + std::string(kDepth, ']') + "}");
  ASSERT_TRUE(ok) << ok.error();
  auto unclosed = cache::parse_meta("{\"url\":\"a\",\"x\":" + deep);
  ASSERT_FALSE(unclosed);
  // The prefix {"url":"a","x": is 15 characters, so 15 + kDepth is the input's length. The
  // end-of-input error points at its last character.
  EXPECT_EQ(unclosed.error(), "EOF while parsing a list at line 1 column " + std::to_string(15 + kDepth));
  // Known member: refused at its first bracket.
  auto known = cache::parse_meta("{\"url\":" + deep);
  ASSERT_FALSE(known);
  // A member the reader knows is refused by type at its first bracket rather than read through.
  EXPECT_EQ(known.error(), "invalid type: sequence, expected a string at line 1 column 7");
  auto files = update::parse_downloads("{\"version\":\"1\",\"files\":" + deep);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "invalid type: sequence, expected a string at line 1 column 25");
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  auto obj = modules::parse_installed("{\"x\":" + objects);
  ASSERT_FALSE(obj);
  // The prefix {"x": is 5 characters, so the column again equals the input's length.
  EXPECT_EQ(obj.error(), "EOF while parsing a value at line 1 column " + std::to_string(5 + objects.size()));
}

TEST(InstallRequest, FieldsAndWriter) {
  EXPECT_EQ(json::field_index<modules::kInstallRequest>("id"), 0);
  EXPECT_EQ(json::field_index<modules::kInstallRequest>("pack"), 9);
  EXPECT_EQ(json::field_index<modules::kInstallRequest>("Pack"), std::nullopt);
  // Whitespace around the document, including \r\n\t, is accepted.
  auto r = modules::parse_install_request(
      "\r\n\t{\"id\":\"m\",\"name\":\"\",\"kind\":\"\",\"version\":\"\",\"site\":\"\",\"url\":\"\",\"start\":\"\","
      "\"icon\":\"\",\"token\":\"\",\"pack\":\"\"} ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "m");
  // An empty "pack" string still sets the optional, so present-but-empty stays distinct from
  // absent through the round trip.
  ASSERT_TRUE(r->pack.has_value());
  auto again = modules::parse_install_request(modules::install_request_to_json(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(Installed, FileFormIsElevenLinesEndingInBrace) {
  // A name with non-ASCII text and quotes, and a token with a backslash, test the writer's
  // escaping. Non-ASCII bytes are written raw.
  modules::Installed rec{"a.b", "N\xc3\xa4me \"q\"", "game", "1.0", "https://s", "https://s/u", "https://s/s", "t\\k", ""};
  std::string text = modules::installed_to_json(rec);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"a.b\",\n"
            "  \"name\": \"N\xc3\xa4me \\\"q\\\"\",\n"
            "  \"kind\": \"game\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"site\": \"https://s\",\n"
            "  \"url\": \"https://s/u\",\n"
            "  \"start\": \"https://s/s\",\n"
            "  \"token\": \"t\\\\k\",\n"
            "  \"packVersion\": \"\"\n"
            "}");
  // Nine members plus the two brace lines make eleven lines, joined by ten newlines with none at
  // the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_EQ(text.back(), '}');
  auto back = modules::parse_installed(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(json::field_index<modules::kInstalled>("packVersion"), 8);
  EXPECT_EQ(json::field_index<modules::kInstalled>("ID"), std::nullopt);
}

TEST(Downloads, ReadsEitherFormPerElement) {
  auto d = update::parse_downloads(
      R"({"x":{"y":[1]},"files":[["tarvel.msi","aa",7],{"bytes":3,"file":"tarvel-setup.exe","more":null}],"version":" 27.0.0 "})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, " 27.0.0 ");
  ASSERT_EQ(d->files.size(), 2u);
  EXPECT_EQ(d->files[0], (update::Listed{"tarvel.msi", "aa", 7}));
  EXPECT_EQ(d->files[1], (update::Listed{"tarvel-setup.exe", "", 3}));
  EXPECT_EQ(json::field_index<update::kDownloads>("files"), 1);
  EXPECT_EQ(json::field_index<update::kListed>("bytes"), 2);
  auto l = update::parse_listed(R"(["a"])");
  ASSERT_TRUE(l);
  // An array holding fewer items leaves the rest at their defaults.
  EXPECT_EQ(*l, (update::Listed{"a", "", 0}));
}

TEST(Version, ParseRules) {
  struct Case {
    const char* text;
    std::optional<update::Version> v;
  };
  // The text is trimmed, including non-ASCII spaces, and a leading + is allowed. A fourth part is
  // added to the third part times 100: 22.08 gives 2208, 2208.1 gives 220801, and 3.150 gives 450.
  // A third part that overflows 64 bits, directly or through that product, fails to parse.
  const Case cases[] = {
      {"26.11.2208", update::Version{26, 11, 2208}},
      {" 26.11.2208\n", update::Version{26, 11, 2208}},
      {"\xe2\x80\x83" "26.11.2208\xc2\xa0", update::Version{26, 11, 2208}},
      {"26.11.22.08", update::Version{26, 11, 2208}},
      {"+26.11.2208", update::Version{26, 11, 2208}},
      {"26.11.2208.1", update::Version{26, 11, 220801}},
      {"1.2.3.150", update::Version{1, 2, 450}},
      {"0.0.18446744073709551615", update::Version{0, 0, UINT64_MAX}},
      {"26. 11.2208", std::nullopt},
      {"26.-1.2208", std::nullopt},
      {"26..2208", std::nullopt},
      {"26.11.2208.", std::nullopt},
      {".26.11.2208", std::nullopt},
      {"v26.11.2208", std::nullopt},
      {"26.11.x", std::nullopt},
      {"", std::nullopt},
      {"+.1.2", std::nullopt},
      {"26.11", std::nullopt},
      {"26.11.22.08.1", std::nullopt},
      {"1.2.99999999999999999999", std::nullopt},
      {"1.2.184467440737095517.16", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_version(c.text), c.v) << c.text;
}

TEST(Version, NewerTestAndDisplayForm) {
  // Both texts are parsed and compared part by part. If either fails to parse, the result is
  // false, so an overflowing or bad text is never newer.
  for (const char* newer : {"27.0.0", "26.12.0", "26.11.2209", "26.11.22.09", "26.11.2208.1"})
    EXPECT_TRUE(update::is_newer_version(newer, "26.11.2208")) << newer;
  for (const char* older : {"26.11.2208", "26.11.22.08", "26.11.22.07", "25.99.99999", "x", "99999999999999999999.0.0"})
    EXPECT_FALSE(update::is_newer_version(older, "26.11.2208")) << older;
  EXPECT_FALSE(update::is_newer_version("27.0.0", "bad"));
  EXPECT_EQ(update::display_version(), "26.11.22.08");
  // The middle part is padded to two digits, and the third is split into hundreds and a two-digit
  // remainder: 12345 gives 123 and 45.
  EXPECT_EQ(update::display_version_of("30.1.5"), "30.01.00.05");
  EXPECT_EQ(update::display_version_of("30.1.12345"), "30.01.123.45");
  // 19.1.5 and the unparsable 26.11 are returned unchanged.
  EXPECT_EQ(update::display_version_of("19.1.5"), "19.1.5");
  EXPECT_EQ(update::display_version_of("26.11"), "26.11");
}
