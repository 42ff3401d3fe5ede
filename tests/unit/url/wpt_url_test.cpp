// Every case of the Web Platform Tests URL data: parse against the base and compare the
// components, or expect a failure.
#include <gtest/gtest.h>

#include "common/fixture_json.h"
#include "support/url.h"

namespace tarvel {
namespace {

// Every entry of the fixture array is one case. At least 801 must run: a missing or cut-down data
// file would otherwise pass with nothing checked.
TEST(WptUrl, EveryCase) {
  auto data = fixture::read_file(std::string(TARVEL_FIXTURES_DIR) + "/wpt/urltestdata.json");
  int run = 0;
  for (const auto& c : data.arr) {
    // Entries that are not objects are the fixture's plain-string comments, so they are skipped
    // without counting.
    if (c.kind != fixture::Value::Object) continue;  // comments
    const std::string input = c.get("input")->str;
    const fixture::Value* base_v = c.get("base");
    std::optional<support::Url> base;
    // A missing or null base means the input is parsed alone. A string base must itself parse, or
    // the whole test stops here.
    if (base_v && base_v->is_string()) {
      auto b = support::url_parse(base_v->str);
      ASSERT_TRUE(b) << "base " << base_v->str << ": " << b.error();
      base = *b;
    }
    // The base is passed as a pointer into the optional, or as nullptr when the case has none.
    auto got = support::url_parse(input, base ? &*base : nullptr);
    ++run;
    std::string where = "input <" + input + "> base <" + (base_v && base_v->is_string() ? base_v->str : "null") + ">";
    bool ok;
    // A "failure" key means any successful parse is wrong; the href it produced is printed to show
    // what was accepted.
    if (c.get("failure")) {
      ok = !got;
      if (!ok) ADD_FAILURE() << where << " parsed as " << got->href();
    } else {
      // All ten components must match. Origin is compared only when the case lists one.
      ok = got && got->href() == c.get("href")->str && got->protocol() == c.get("protocol")->str &&
           got->username() == c.get("username")->str && got->password() == c.get("password")->str &&
           got->host() == c.get("host")->str && got->hostname() == c.get("hostname")->str &&
           got->port() == c.get("port")->str && got->pathname() == c.get("pathname")->str &&
           got->search() == c.get("search")->str && got->hash() == c.get("hash")->str &&
           (!c.get("origin") || got->origin() == c.get("origin")->str);
      if (!ok) {
        if (!got) ADD_FAILURE() << where << " failed: " << got.error() << " (want " << c.get("href")->str << ")";
        else
          ADD_FAILURE() << where << " gave href " << got->href() << " host " << got->host() << " path "
                        << got->pathname() << " search " << got->search() << " hash " << got->hash()
                        << " origin " << got->origin() << "; want " << c.get("href")->str;
      }
    }
  }
  EXPECT_GT(run, 800);
}

}  // namespace
}  // namespace tarvel
