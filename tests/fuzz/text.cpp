// Percent-decoding and the UTF-8 check, repair, reading and trimming every reader of outside
// bytes uses.
//
// The UTF-8 functions are compared with the WHATWG "UTF-8 decode" written out here, which
// replaces each maximal ill-formed subpart with one U+FFFD.
#include "cache/meta.h"
#include "fuzz_check.h"
#include "support/url.h"
#include "support/utf8.h"

using namespace tarvel;

namespace {

std::string reference_lossy(std::string_view bytes, bool& well_formed) {
  well_formed = true;
  std::string out;
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        out += "\xEF\xBF\xBD";
        well_formed = false;
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += "\xEF\xBF\xBD";
      well_formed = false;
      --i;  // the byte starts again
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = cp << 6 | (b & 0x3F);
    if (++seen == needed) {
      support::push_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  if (needed) {
    out += "\xEF\xBF\xBD";
    well_formed = false;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view in = fuzz::as_text(data, size);

  bool well_formed = false;
  const std::string expected = reference_lossy(in, well_formed);
  FUZZ_CHECK(support::is_utf8(in) == well_formed);
  const std::string lossy = support::utf8_lossy(in);
  FUZZ_CHECK(lossy == expected);
  FUZZ_CHECK(support::is_utf8(lossy));

  // Reading character by character gives well-formed text back as it was.
  if (well_formed) {
    std::string again;
    for (std::size_t i = 0; i < in.size();) {
      const auto c = support::utf8_char_at(in, i);
      FUZZ_CHECK(c.has_value());
      support::push_utf8(again, c->code_point);
      i += c->length;
    }
    FUZZ_CHECK(again == in);
  }
  // Trimming gives a middle part of the text, with nothing more to trim.
  const std::string_view trimmed = support::trim_unicode_space(in);
  FUZZ_CHECK(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
  FUZZ_CHECK(support::trim_unicode_space(trimmed) == trimmed);

  // Debug quoting takes any bytes and gives UTF-8 in quotation marks.
  const std::string quoted = support::debug_quoted(in);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' && support::is_utf8(quoted));

  // Percent-decoding: never longer; text without '%' unchanged; undoes the encoder.
  const std::string decoded = support::percent_decode_bytes(in);
  FUZZ_CHECK(decoded.size() <= in.size());
  if (in.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == in);
  for (auto set : {support::EncodeSet::C0Control, support::EncodeSet::Path, support::EncodeSet::Query,
                   support::EncodeSet::Userinfo, support::EncodeSet::Component}) {
    std::string encoded;
    support::percent_encode_append(encoded, in, set);
    if (in.find('%') == std::string_view::npos || set == support::EncodeSet::Component)
      FUZZ_CHECK(support::percent_decode_bytes(encoded) == in);
    for (unsigned char c : encoded) FUZZ_CHECK(c >= 0x20 && c < 0x7F || set == support::EncodeSet::C0Control && c == 0x20);
  }
  // The cache's decoder is the same decoding, then the UTF-8 repair.
  FUZZ_CHECK(cache::percent_decode(in) == support::utf8_lossy(decoded));
  return 0;
}
