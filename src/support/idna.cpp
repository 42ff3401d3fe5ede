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

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  static const Processor processor;
  if (!processor.idna) return fail(std::string("IDNA unavailable: ") + u_errorName(processor.status));
  if (domain.size() > INT32_MAX / 4) return fail("domain too long");
  const auto length = static_cast<int32_t>(domain.size());
  // An ASCII form is at most a few bytes longer per label than the input; one retry covers the rest.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(processor.idna, domain.data(), length, out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(u_errorName(status));
    if (info.errors & ~kIgnored) return fail(reason(info.errors & ~kIgnored));
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return fail("ASCII form too long");
}

}  // namespace tarvel::support
