/*
 * Exercises the JSON support layer: the writer (quote, to_compact, to_pretty) with its byte-sorted
 * keys and number forms, the free-form reader parse_text with its error texts and positions, the
 * streaming Reader's skip, Value copies and moves, the string argument helpers, and the per-thread
 * buffers kept between parses. Most tests walk a table of cases and stream the input into the
 * failure message, so a bad row names itself. The buffer tests measure memory kept by the calling
 * thread, so under an address sanitizer, which frees every buffer at once, they skip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/json_args.h"
#include "support/json_record.h"
#include "support/runtime.h"

using namespace tarvel;
using json::Value;

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"/x\x7f", "\"/x\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"W/\"e\"", "\"W/\\\"e\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

// Keys sort by raw bytes, so "B" comes before "a", and a key whose first byte is >= 0x80 comes
// last.
TEST(JsonWriter, CompactSortsKeysByBytes) {
  json::Object o;
  o["b"] = Value(1);
  o["B"] = Value(true);
  o["a"] = Value(json::Array{Value(), Value(-2), Value("x")});
  o["\xc3\xa9"] = Value(json::Object{});
  EXPECT_EQ(json::to_compact(Value(o)), "{\"B\":true,\"a\":[null,-2,\"x\"],\"b\":1,\"\xc3\xa9\":{}}");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Integers within 64-bit range print as integers; "-0" and exponent forms become floats, written
  // with ".0" or an exponent, and an integer beyond the unsigned range falls back to the nearest
  // double.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1e5", "100000.0"},
      {"0.001", "0.001"},
      {"1e-7", "1e-7"},
      {"1.5e300", "1.5e300"},
      {"123456789012345678901", "1.2345678901234568e20"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_text(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error();
    EXPECT_EQ(json::to_compact(*v), c.out) << c.in;
  }
}

TEST(JsonWriter, PrettyUsesTwoSpacesALevel) {
  // Pretty output sorts keys like the compact form and writes empty containers as {} or [] on one
  // line.
  auto v = json::parse_text(R"({"b":[1,{"c":null}],"a":{},"d":[]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_pretty(*v), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": []\n}");
}

TEST(JsonReader, FreeFormValuesRoundTrip) {
  const char* docs[] = {
      R"({"a":[1,-1,1.25,true,false,null,"s\n\u00e9"],"b":{"c":{}}})",
      R"([])",
      R"("\ud83d\ude00")",
  };
  // Parsing, writing compact and parsing again must give an equal value, so a lossy escape or
  // number shows up as inequality.
  for (const char* d : docs) {
    auto v = json::parse_text(d);
    ASSERT_TRUE(v) << d << ": " << v.error();
    auto again = json::parse_text(json::to_compact(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << d;
  }
  // Of duplicate keys in parsed text the last value wins.
  auto dup = json::parse_text(R"({"k":1,"k":2})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::to_compact(*dup), R"({"k":2})");
}

TEST(JsonReader, FailuresCarryLineAndColumn) {
  struct Case {
    std::string in, err;
  };
  // Columns count the bytes of the current line up to where reading stopped: "[1 2]" fails on the
  // '2', the fourth byte, so column 4, an empty input reports column 0, and a leading byte-order
  // mark is not skipped, so it fails at column 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"1e999", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"[falsy]", "expected ident at line 1 column 6"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      // UTF-8 broken around an escape; another failure in the same text comes first.
      {"\"\xc3\\n\"", "invalid unicode code point at line 1 column 5"},
      {"\"\\n\xa9\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
      {"\"\xff\\x\"", "invalid escape at line 1 column 4"},
      {"\"\xff\\n", "EOF while parsing a string at line 1 column 4"},
      {"\"\xff\\n\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_text(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error(), c.err) << c.in;
  }
  // An exponent too small for a double underflows to zero rather than failing, unlike the
  // too-large 1e999 above.
  auto tiny = json::parse_text("1e-999");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->as_float(), 0.0);
  // Raw UTF-8 and escapes mixed in one string decode side by side.
  auto mixed = json::parse_text("\"\xc3\xa9\\n\xc3\xa9\\u00e9\"");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->as_string(), "\xc3\xa9\n\xc3\xa9\xc3\xa9");
}

TEST(JsonReader, FloatsAreTheNearestDouble) {
  // Short forms take an exact shortcut, the rest the general conversion: both give what
  // strtod gives.
  const char* const cases[] = {
      "0.1", "123.25", "-0.0", "0.0e5", "1e22", "1e23", "1.5e-22", "1e-23", "9007199254740991.5",
      "9007199254740993.0", "0.30000000000000004", "4.35", "-12.5e-3", "2.2250738585072014e-308",
      "5e-324", "1.7976931348623157e308", "0.000000000000000000000000000001", "123456789012345678.5",
      "3.14159265358979323846264338327950288", "1E+2", "7e0",
  };
  // Each case must come back as a Float equal to strtod's result, with the sign compared too,
  // since -0.0 == 0.0 would otherwise hide a lost sign.
  for (const char* c : cases) {
    auto v = json::parse_text(c);
    ASSERT_TRUE(v) << c;
    ASSERT_TRUE(v->kind() == Value::Kind::Float) << c;
    const double want = std::strtod(c, nullptr);
    EXPECT_EQ(v->as_float(), want) << c;
    EXPECT_EQ(std::signbit(v->as_float()), std::signbit(want)) << c;
  }
}

TEST(JsonReader, DeepNestingNeverExhaustsTheStack) {
  const std::size_t kDepth = 1000000;
  std::string open_arrays(kDepth, '[');
  std::string close_arrays(kDepth, ']');

  // The free-form reader stops at its nesting limit.
  auto v = json::parse_text(open_arrays + close_arrays);
  // Both nestings fail at the same depth: 127 object prefixes of five bytes fill 635 bytes, so the
  // 128th '{' stands at column 636, as the 128th '[' stands at column 128.
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  v = json::parse_text(objects);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 636");

  // A skipped member is walked without recursion, to any depth.
  std::string arrays = open_arrays + close_arrays;
  // skip_value walks the million levels without recursing, and finish then confirms that nothing
  // follows the value.
  json::Reader r(arrays);
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());
  json::Reader unclosed(objects);
  EXPECT_FALSE(unclosed.skip_value());
  // The objects are never closed, so the error lands at the end of the text and the column equals
  // its length.
  EXPECT_EQ(unclosed.error_text(), "EOF while parsing a value at line 1 column " + std::to_string(objects.size()));
}

TEST(JsonValue, UnexpectedNamesWhatStoodThere) {
  EXPECT_EQ(json::unexpected_text(Value()), "null");
  EXPECT_EQ(json::unexpected_text(Value(false)), "boolean `false`");
  EXPECT_EQ(json::unexpected_text(Value(-3)), "integer `-3`");
  EXPECT_EQ(json::unexpected_text(Value(std::uint64_t{7})), "integer `7`");
  EXPECT_EQ(json::unexpected_text(Value(1.0)), "floating point `1`");
  EXPECT_EQ(json::unexpected_text(Value(1e21)), "floating point `1000000000000000000000`");
  EXPECT_EQ(json::unexpected_text(Value(1.5e-7)), "floating point `0.00000015`");
  EXPECT_EQ(json::unexpected_text(Value("a\"b\n\x01")), "string \"a\\\"b\\n\\u{1}\"");
  EXPECT_EQ(json::unexpected_text(Value(json::Array{})), "sequence");
  EXPECT_EQ(json::unexpected_text(Value(json::Object{})), "map");
}

TEST(JsonArgs, TextAndListOfTexts) {
  EXPECT_EQ(*json::string_from_value(Value("x")), "x");
  // The helpers wrap unexpected_text in an "invalid type" message; for a list, the first element
  // that is not a string is the one reported.
  EXPECT_EQ(json::string_from_value(Value(2.5)).error(), "invalid type: floating point `2.5`, expected a string");
  auto list = json::strings_from_value(Value(json::Array{Value("a"), Value("")}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(json::strings_from_value(Value(json::Array{Value("a"), Value(true)})).error(),
            "invalid type: boolean `true`, expected a string");
}

TEST(JsonReader, StringsEndAndFailAtEveryOffset) {
  // The scanner steps 16 and 8 bytes at a time: a stop byte at every offset, with and
  // without bytes >= 0x80 before and after it.
  for (std::size_t p = 0; p < 40; ++p) {
    // With p from 0 to 39, the stop byte lands at every offset across two 16-byte steps and the
    // 8-byte tail; for p = 0 the control byte is reported at column 2, the 0xff byte at column 3,
    // and inside a key, after the brace, at column 4.
    const std::string plain(p, 'a');
    auto v = json::parse_text("\"" + plain + "\"");
    ASSERT_TRUE(v) << p;
    EXPECT_EQ(v->as_string(), plain);
    v = json::parse_text("\"" + plain + "\\n\"");
    ASSERT_TRUE(v) << p;
    EXPECT_EQ(v->as_string(), plain + "\n");
    v = json::parse_text("\"\xc3\xa9" + plain + "\"");
    ASSERT_TRUE(v) << p;
    EXPECT_EQ(v->as_string(), "\xc3\xa9" + plain);
    v = json::parse_text("[\"" + plain + "\",\"\xc3\xa9\"]");
    ASSERT_TRUE(v) << p;
    EXPECT_EQ(v->as_array()[0].as_string(), plain);
    v = json::parse_text("\"" + plain + "\x01\"");
    ASSERT_FALSE(v) << p;
    EXPECT_EQ(v.error(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                             std::to_string(p + 2));
    v = json::parse_text("\"" + plain + "\xff\"");
    ASSERT_FALSE(v) << p;
    EXPECT_EQ(v.error(), "invalid unicode code point at line 1 column " + std::to_string(p + 3));
    v = json::parse_text("{\"" + plain + "\xff\":1}");
    ASSERT_FALSE(v) << p;
    EXPECT_EQ(v.error(), "invalid unicode code point at line 1 column " + std::to_string(p + 4));
  }
}

TEST(JsonValue, ObjectsKeepKeyOrderAndOneMemberAKey) {
  // A braced list keeps the first of equal keys (as std::map did), a parsed text the last.
  json::Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(json::to_compact(Value(o)), R"({"a":2,"b":1})");
  EXPECT_FALSE(o.emplace("a", 9).second);
  o.insert_or_assign("a", 9);
  o["c"] = Value("x");
  EXPECT_EQ(o.erase("b"), 1u);
  EXPECT_EQ(o.erase("b"), 0u);
  EXPECT_EQ(json::to_compact(Value(o)), R"({"a":9,"c":"x"})");
  EXPECT_TRUE(Value(o).find("c") && !Value(o).find("b"));

  auto v = json::parse_text(R"({"b":1,"a":2,"b":3,"a":4,"c":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), R"({"a":4,"b":3,"c":5})");
  // Past the short sort: 60 members in falling order, every key twice.
  std::string text = "{", expect = "{";
  // i runs from 59 down to 0 with key k(100 + i % 30), so each key appears twice and the later,
  // smaller i wins: k129 is given 59 and then 29, and keeps 29, which is why expect takes the
  // values 0 to 29 in order.
  for (int i = 59; i >= 0; --i) text += (i < 59 ? "," : "") + json::quote("k" + std::to_string(100 + i % 30)) + ":" + std::to_string(i);
  for (int i = 0; i < 30; ++i) expect += (i ? "," : "") + json::quote("k" + std::to_string(100 + i)) + ":" + std::to_string(i);
  v = json::parse_text(text + "}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::to_compact(*v), expect + "}");
}

TEST(JsonValue, ObjectsOfRepeatedKeysSortAlike) {
  // Lists of objects: each key list several times, between others of as many members, so a
  // remembered order is reused only for the same keys. The expected object is built member
  // by member.
  const std::string k23(22, 'k'), k24(23, 'k');
  // The key lists put the first difference just past 16 bytes, around 23 and 24 bytes of length,
  // and after an embedded NUL ("a\0" sorts after "a"); some lists hold a duplicate key.
  const std::vector<std::vector<std::string>> lists = {
      {"b", "a", "b"},
      {"b", "a", "c"},
      {"b", "c", "a"},
      {"ab", "a", std::string("a\0", 2), "b"},
      {k23 + "b", k23 + "a", "k"},
      {k24 + "b", k24 + "a", "k"},
      {k24 + "b", k23 + "a", k24 + "b"},
      {"abcdefghijklmnop2", "abcdefghijklmnop1", "abcdefghijklmnopq"},
      {"abcdefghijklmnopq", "abcdefghijklmnop2", "abcdefghijklmnop1"},
  };
  std::string text = "[", expect = "[";
  for (int round = 0; round < 3; ++round)
    for (std::size_t l = 0; l < lists.size(); ++l) {
      json::Object o;
      std::string item = "{";
      for (std::size_t m = 0; m < lists[l].size(); ++m) {
        // Each value encodes round, list and member (round 2, list 3, member 1 gives 231), so any
        // member placed under the wrong key changes the output.
        const int value = round * 100 + static_cast<int>(l * 10 + m);
        item += (m ? "," : "") + json::quote(lists[l][m]) + ":" + std::to_string(value);
        // insert_or_assign keeps the last of duplicate keys, the same rule as parsed text, so the
        // expected object matches what parsing must produce.
        o.insert_or_assign(lists[l][m], value);
      }
      text += (text.size() > 1 ? "," : "") + item + "}";
      expect += (expect.size() > 1 ? "," : "") + json::to_compact(Value(o));
    }
  auto v = json::parse_text(text + "]");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::to_compact(*v), expect + "]");
}

TEST(JsonValue, TextInsideAndOutsideTheValueCopiesAndMoves) {
  // Lengths around 24 and well beyond cover short and long strings through copy, move and both
  // kinds of assignment.
  for (std::size_t n : {0, 1, 23, 24, 25, 100}) {
    Value a(std::string(n, 'x'));
    Value b = a;
    Value c = std::move(a);
    // A moved-from Value reads as null.
    EXPECT_TRUE(a.is_null());
    EXPECT_EQ(b, c);
    EXPECT_EQ(c.as_string(), std::string(n, 'x'));
    a = b;
    b = Value(json::Array{c, c});
    EXPECT_EQ(a, c);
    EXPECT_EQ(b.as_array()[1], c);
  }
  // Asking a Value for the wrong kind throws std::logic_error.
  EXPECT_THROW((void)Value(1).as_string(), std::logic_error);
}

#if defined(__SANITIZE_ADDRESS__)
#define KEEPS_NO_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEPS_NO_BUFFERS 1
#endif
#endif

// About 8 MiB of value buffers: arrays of short arrays.
std::string many_small_values() {
  // 100000 elements, each of the form [i,"a",[],{}], so the parse makes many small values.
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += (i ? ",[" : "[") + std::to_string(i) + ",\"a\",[],{}]";
  return text + "]";
}

void read_and_drop(const std::string& text) {
  auto v = json::parse_text(text);
  ASSERT_TRUE(v) << v.error();
}

TEST(JsonBuffers, AThreadKeepsALittleUnlessItGivesBackWhenIdle) {
#ifdef KEEPS_NO_BUFFERS
  GTEST_SKIP() << "this build frees every buffer at once";
#endif
  const std::string text = many_small_values();
  std::thread([&] {
    read_and_drop(text);
    // By default the thread keeps some buffer memory after a parse but no more than 1 MiB plus 256
    // KiB; after keep_buffers_until_idle the same parse leaves more than 4 MiB kept,
    // release_kept_buffers drops it to zero, and the next parse keeps again.
    EXPECT_GT(json::kept_buffer_bytes(), 0u);
    EXPECT_LE(json::kept_buffer_bytes(), (std::size_t{1} << 20) + (std::size_t{256} << 10));
    json::keep_buffers_until_idle();
    read_and_drop(text);
    EXPECT_GT(json::kept_buffer_bytes(), std::size_t{4} << 20);
    json::release_kept_buffers();
    EXPECT_EQ(json::kept_buffer_bytes(), 0u);
    read_and_drop(text);  // and it keeps again
    EXPECT_GT(json::kept_buffer_bytes(), std::size_t{4} << 20);
  }).join();
}

// Asks until the answer is "none kept", leaving the thread idle a while before each ask.
template <class Kept>
bool given_back(Kept kept) {
  // Up to 50 asks 200 ms apart, about ten seconds in all, before giving up.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (kept() == 0) return true;
  }
  return false;
}

TEST(JsonBuffers, PoolAndWorkerThreadsGiveThemBackOnceWorkStops) {
#ifdef KEEPS_NO_BUFFERS
  GTEST_SKIP() << "this build frees every buffer at once";
#endif
  const std::string text = many_small_values();
  // One thread in the pool, so every job runs on the same thread and the kept count measured is
  // that thread's.
  support::BlockingPool pool(1);
  auto kept_after = [&](bool read) {
    return *support::start_blocking_job(
                [&] {
                  if (read) read_and_drop(text);
                  return json::kept_buffer_bytes();
                },
                pool)
                .wait();
  };
  EXPECT_GT(kept_after(true), std::size_t{4} << 20);
  // With read false the job only reports the count, so each ask after an idle sleep sees whether
  // the thread has given its buffers back.
  EXPECT_TRUE(given_back([&] { return kept_after(false); }));

  support::AsyncWorkers workers(1);
  auto kept_on_worker = [&](bool read) {
    std::promise<std::size_t> kept;
    // The promise carries the count back from the worker thread, because post itself returns no
    // result here.
    workers.post([&] {
      if (read) read_and_drop(text);
      kept.set_value(json::kept_buffer_bytes());
    });
    return kept.get_future().get();
  };
  EXPECT_GT(kept_on_worker(true), std::size_t{4} << 20);
  EXPECT_TRUE(given_back([&] { return kept_on_worker(false); }));
}
