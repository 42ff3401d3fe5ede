// The Web Platform Tests URL pattern cases made from one constructor string: the pattern
// strings of the eight components, the failures, and whether each address input matches.
#include <gtest/gtest.h>

#include <set>

#include "common/fixture_json.h"
#include "support/urlpattern.h"

namespace tarvel {
namespace {

// The order must follow the Component enum, because the loop below casts each index k straight to
// a Component.
const char* const kNames[] = {"protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

TEST(WptUrlPattern, ConstructorStrings) {
  auto data = fixture::read_file(std::string(TARVEL_FIXTURES_DIR) + "/wpt/urlpatterntestdata.json");
  int cases = 0, inputs = 0;
  for (const auto& c : data.arr) {
    const auto& pat = c.get("pattern")->arr;
    // Only cases whose pattern is a single constructor string are checked. Patterns given as
    // objects, or with a base URL, are skipped and not counted.
    if (pat.size() != 1 || !pat[0].is_string()) continue;
    const std::string text = pat[0].str;
    ++cases;
    std::vector<std::string> problems;
    auto p = support::UrlPattern::parse(text);
    const fixture::Value* want = c.get("expected_obj");
    // A string in expected_obj marks a case whose pattern must fail to parse.
    if (want->is_string()) {
      if (p) problems.push_back("parsed, want an error");
    } else if (!p) {
      problems.push_back("failed: " + p.error());
    } else {
      // A component that expected_obj leaves out is expected to be "*", unless
      // exactly_empty_components names it; then it must be "". For example, a hash listed there
      // must come back empty, not as a wildcard.
      std::set<std::string> empty;
      if (auto* e = c.get("exactly_empty_components"))
        for (const auto& v : e->arr) empty.insert(v.str);
      for (int k = 0; k < support::UrlPattern::kComponents; ++k) {
        const fixture::Value* w = want->get(kNames[k]);
        std::string expected = w ? w->str : empty.count(kNames[k]) ? "" : "*";
        std::string got = p->component(static_cast<support::UrlPattern::Component>(k));
        if (got != expected) problems.push_back(std::string(kNames[k]) + " is <" + got + "> want <" + expected + ">");
      }
      const fixture::Value* in = c.get("inputs");
      const fixture::Value* match = c.get("expected_match");
      // Only a single string input is tried. A null expected_match means no match; any other value
      // means a match.
      if (in && match && in->arr.size() == 1 && in->arr[0].is_string()) {
        ++inputs;
        bool expected = match->kind != fixture::Value::Null;
        if (p->test(in->arr[0].str) != expected)
          problems.push_back("input " + in->arr[0].str + (expected ? " does not match" : " matches"));
      }
    }
    // Problems are gathered first, so one pattern reports all of its mismatches together.
    for (const auto& pr : problems) ADD_FAILURE() << "pattern <" << text << ">: " << pr;
  }
  // The minimum counts catch a fixture path or filter that silently drops most cases.
  EXPECT_GT(cases, 40);
  EXPECT_GT(inputs, 25);
}

}  // namespace
}  // namespace tarvel
