#include "support/idna.h"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>

namespace tarvel::support {

namespace {

// ICU always reports these; the URL Standard turns their checks off (CheckHyphens=false,
// VerifyDnsLength=false), so they are no failure here.
constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU rewrites a domain in one buffer, moving everything after a label each time a label
// changes length: its cost grows with labels times length. Longer domains go through it in
// pieces of about this many bytes, cut between labels.
constexpr size_t kPiece = 256;

// Labels that ICU judges alone: "0" breaks the Bidi rule, "\u05D0" (a Hebrew letter) keeps it and
// makes the domain a Bidi domain. Put after a piece, they tell whether the piece holds a
// right-to-left label and whether its labels keep the rule, which holds across the whole domain.
constexpr char kBreaksBidi[] = ".0";
constexpr char kRightToLeft[] = ".\xD7\x90";

struct Processor {
  UIDNA* idna = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  Processor() {
    // Thread-safe once opened; kept for the life of the process.
    idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  }
};

const char* reason(uint32_t errors) {
  if (errors & UIDNA_ERROR_DISALLOWED) return "disallowed code point";
  if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) return "invalid punycode label";
  if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "label starts with a combining mark";
  if (errors & UIDNA_ERROR_BIDI) return "breaks the bidi rule";
  if (errors & UIDNA_ERROR_CONTEXTJ) return "misplaced joiner";
  if (errors & UIDNA_ERROR_LABEL_HAS_DOT) return "label has a dot";
  return "not a valid domain";
}

// Appends the ASCII form of domain to out and ors ICU's findings into errors.
Result<void> append_ascii(UIDNA* idna, std::string_view domain, std::string& out, uint32_t& errors) {
  const auto length = static_cast<int32_t>(domain.size());
  const size_t at = out.size();
  // An ASCII form is at most a few bytes longer per label than the input; one retry covers the rest.
  out.resize(at + domain.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data() + at,
                                       static_cast<int32_t>(out.size() - at), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(at + static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return fail(u_errorName(status));
    errors |= info.errors;
    out.resize(at + static_cast<size_t>(n));
    return ok();
  }
  return fail("ASCII form too long");
}

// The length of the label separator at text[at], if one is there: "." or one of the three full
// stops that UTS #46 maps to it (ideographic, fullwidth, halfwidth ideographic), the only code
// points whose mapping holds a dot. Cutting only where a separator stands keeps the answer
// exact whatever the mapping table; it is linear for these.
size_t separator_at(std::string_view text, size_t at) {
  if (text[at] == '.') return 1;
  const std::string_view rest = text.substr(at, 3);
  return rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1" ? 3 : 0;
}

// The pieces of a long domain: whole labels, about kPiece bytes each, cut at a separator.
template <typename Fn>
Result<void> for_each_piece(std::string_view domain, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t cut = start + kPiece, length = 0;
    while (cut < domain.size() && (length = separator_at(domain, cut)) == 0) ++cut;
    const bool last = cut >= domain.size();
    if (auto r = fn(domain.substr(start, last ? std::string_view::npos : cut - start), last); !r) return r;
    if (last) return ok();
    start = cut + length;
  }
}

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  static const Processor processor;
  if (!processor.idna) return fail(std::string("IDNA unavailable: ") + u_errorName(processor.status));
  if (domain.size() > INT32_MAX / 4) return fail("domain too long");
  std::string out;
  uint32_t errors = 0;
  if (domain.size() <= kPiece) {
    if (auto r = append_ascii(processor.idna, domain, out, errors); !r) return fail(r.error());
  } else {
    // Each piece with a label that breaks the Bidi rule: ICU reports the rule broken exactly
    // when the piece holds a right-to-left label.
    bool right_to_left = false;
    std::string piece;
    auto r = for_each_piece(domain, [&](std::string_view text, bool last) -> Result<void> {
      piece.assign(text).append(kBreaksBidi);
      uint32_t found = 0;
      const size_t at = out.size();
      if (auto a = append_ascii(processor.idna, piece, out, found); !a) return a;
      out.resize(at + (out.size() - at > 2 ? out.size() - at - 2 : 0));
      if (!last) out.push_back('.');
      right_to_left = right_to_left || (found & UIDNA_ERROR_BIDI);
      errors |= found & ~UIDNA_ERROR_BIDI;
      return ok();
    });
    if (!r) return fail(r.error());
    // A Bidi domain: each piece again beside a right-to-left label that keeps the rule.
    if (right_to_left && !(errors & ~kIgnored)) {
      std::string scratch;
      r = for_each_piece(domain, [&](std::string_view text, bool) -> Result<void> {
        piece.assign(text).append(kRightToLeft);
        scratch.clear();
        return append_ascii(processor.idna, piece, scratch, errors);
      });
      if (!r) return fail(r.error());
    }
  }
  if (errors & ~kIgnored) return fail(reason(errors & ~kIgnored));
  return out;
}

}  // namespace tarvel::support
