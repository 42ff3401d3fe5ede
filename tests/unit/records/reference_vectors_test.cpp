// Every case of the shared reference vectors: reader texts and positions must match exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cache/meta.h"
#include "cache/note.h"
#include "lib/modules/install_request.h"
#include "lib/modules/installed.h"
#include "support/json.h"
#include "support/json_args.h"
#include "update/downloads.h"

using namespace tarvel;

namespace {

// Each alphabet character adds 6 bits, and a byte is emitted whenever 8 bits are held. Any other
// character, including = padding and line breaks, is skipped instead of ending the decode.
std::string base64_decode(std::string_view in) {
  static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Writes an Installed record as compact JSON in the file form's member order. The comma test works
// because out is just "{" until the first member is added.
std::string installed_compact(const modules::Installed& r) {
  std::string out = "{";
  auto add = [&](const char* k, const std::string& v) {
    if (out.size() > 1) out += ',';
    out += json::quote(k) + ":" + json::quote(v);
  };
  add("id", r.id);
  add("name", r.name);
  add("kind", r.kind);
  add("version", r.version);
  add("site", r.site);
  add("url", r.url);
  add("start", r.start);
  add("token", r.token);
  add("packVersion", r.packVersion);
  return out + "}";
}

template <class T, class W>
std::string outcome(const Result<T>& r, W write) {
  // Gives the form the expected strings use: "OK " plus the written record, or "ERR " plus the
  // reader's exact error text.
  return r ? "OK " + write(*r) : "ERR " + r.error();
}

// The free-form parse first; "BADVALUE" when the input is no JSON document at all.
template <class F>
std::string value_road(const std::string& input, F decode) {
  auto v = json::parse_text(input);
  if (!v) return "BADVALUE " + v.error();
  return decode(*v);
}

// Text and bytes modes hand the input straight to the reader, and value modes parse it freely
// first. An unknown mode gives text naming that mode, so the failing case shows it.
std::string run_case(const std::string& mode, const std::string& input) {
  if (mode == "meta-text") return outcome(cache::parse_meta(input), cache::meta_to_json);
  if (mode == "meta-bytes") return outcome(cache::parse_meta_bytes(input), cache::meta_to_json);
  if (mode == "install-text") return outcome(modules::parse_install_request(input), modules::install_request_to_json);
  if (mode == "install-value")
    return value_road(input, [](const json::Value& v) {
      return outcome(modules::install_request_from_value(v), modules::install_request_to_json);
    });
  if (mode == "installed-text") return outcome(modules::parse_installed(input), installed_compact);
  if (mode == "downloads-bytes") return outcome(update::parse_downloads(input), update::downloads_to_json);
  if (mode == "string-value")
    return value_road(input, [](const json::Value& v) {
      return outcome(json::string_from_value(v), [](const std::string& s) { return json::quote(s); });
    });
  if (mode == "strings-value")
    return value_road(input, [](const json::Value& v) {
      return outcome(json::strings_from_value(v), [](const std::vector<std::string>& list) {
        json::Array a(list.begin(), list.end());
        return json::to_compact(json::Value(std::move(a)));
      });
    });
  if (mode == "notes-value")
    return value_road(input, [](const json::Value& v) {
      return outcome(cache::notes_from_value(v), [](const std::vector<cache::Note>& notes) {
        json::Array a;
        // Each note is written as a three-element array: key, hash, type.
        for (const cache::Note& n : notes) a.push_back(json::Array{n.key, n.hash, n.type});
        return json::to_compact(json::Value(std::move(a)));
      });
    });
  return "unknown mode " + mode;
}

}  // namespace

TEST(ReferenceVectors, EveryCaseMatches) {
  std::ifstream f(std::string(TARVEL_FIXTURES_DIR) + "/json/reference-vectors.json", std::ios::binary);
  ASSERT_TRUE(f) << "reference vectors missing";
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = json::parse_text(ss.str());
  ASSERT_TRUE(doc) << doc.error();
  const json::Value* cases = doc->find("cases");
  ASSERT_TRUE(cases && cases->is_array());
  // Requiring more than 200 cases keeps an empty or cut-short fixture from passing.
  ASSERT_GT(cases->as_array().size(), 200u);
  int n = 0;
  for (const json::Value& c : cases->as_array()) {
    const std::string mode(c.find("mode")->as_string());
    // A case carries either plain input or input_base64, so a case can hold bytes that are not
    // valid JSON string text.
    std::string input = c.find("input") ? std::string(c.find("input")->as_string())
                                        : base64_decode(c.find("input_base64")->as_string());
    std::string expect(c.find("expect")->as_string());
    // The case index and the first 200 bytes of input identify which case failed.
    EXPECT_EQ(run_case(mode, input), expect) << "case " << n << " (" << mode << "): " << input.substr(0, 200);
    ++n;
  }
}
