// Calls each cross-built library once, the way src/support does, and prints one line per check.
// Built and run under Wine by run.sh; exits non-zero on the first wrong answer.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spng.h>
#include <unicode/uidna.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
// Counts failed checks; every check still runs after a failure, and main turns any nonzero count
// into exit code 1.
int failures = 0;

// The tag "ok  " is padded to the width of "FAIL" so the labels line up, and the observed value is
// printed in both cases.
void check(bool ok, const char* what, const std::string& got) {
  std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got.c_str());
  if (!ok) ++failures;
}

// Lowercase hex, two digits a byte, high nibble first: byte 0xba gives 'b' from 0xba >> 4 = 11 and
// 'a' from 0xba & 15 = 10.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

void sha256() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest stores the digest length in len, which is 32 for SHA-256, so hex reads only the
  // written part of the EVP_MAX_MD_SIZE buffer; the expected string is the digest of the three
  // bytes "abc".
  EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr);
  std::string got = hex(md, len);
  check(got == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "sha256(abc)", got);
  unsigned char a[16], b[16];
  // Two separate 16-byte draws must both return 1 and must differ, so a generator that gives the
  // same bytes twice fails; short-circuiting means memcmp runs only after both calls succeed.
  bool ok = RAND_bytes(a, sizeof a) == 1 && RAND_bytes(b, sizeof b) == 1 && std::memcmp(a, b, sizeof a) != 0;
  check(ok, "RAND_bytes", hex(a, sizeof a) + " " + hex(b, sizeof b));
}

void idna() {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"fa\xc3\x9f.example", "xn--fa-hia.example"},          // non-transitional: ß kept
      {"\xe2\x84\xab.example", "xn--5ca.example"},             // the Angstrom sign maps to å
      {"xn--a.example", nullptr},                              // bad punycode label
      {"a\xe2\x80\x8d" "b.example", nullptr},                 // ZWJ outside its context
      {"\xe2\x98\x83.example", "xn--n3h.example"},            // symbols are valid
  };
  UErrorCode status = U_ZERO_ERROR;
  // BIDI and CONTEXTJ checks are what refuse the joiner case, and the nontransitional flag keeps ß
  // in the first case instead of mapping it to "ss".
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  check(U_SUCCESS(status), "uidna_openUTS46", u_errorName(status));
  // On failure there is no usable object, so every case is skipped and only the open check is
  // reported.
  if (U_FAILURE(status)) return;
  for (const Case& c : cases) {
    char out[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    // Length -1 marks a NUL-terminated input; n is the output length, and the result is built from
    // (out, n) rather than relying on a terminator.
    int32_t n = uidna_nameToASCII_UTF8(idna, c.in, -1, out, sizeof out, &info, &status);
    // ICU can leave status successful while setting bits in info.errors for a bad label, so a case
    // counts as refused if either one reports a problem.
    bool refused = U_FAILURE(status) || info.errors != 0;
    std::string got = refused ? "error: " + std::to_string(info.errors) + " " + u_errorName(status) : std::string(out, n);
    // A case whose want is nullptr passes only when refused; any other case must not be refused
    // and must match exactly.
    bool ok = c.want ? (!refused && got == c.want) : refused;
    check(ok, (std::string("uts46 ") + c.in).c_str(), got);
  }
  uidna_close(idna);
}

void png(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // No open check is made: a missing file gives an empty buffer, and any resulting error shows up
  // in rc from the spng calls.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_ihdr ihdr{};
  int rc = spng_get_ihdr(ctx, &ihdr);
  size_t size = 0;
  // Each step runs only while rc is zero, so the first spng error is kept for the message; size
  // stays 0 after an earlier error, leaving px empty.
  if (!rc) rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  std::vector<unsigned char> px(size);
  // SPNG_DECODE_TRNS applies any tRNS chunk to the alpha channel; for the 16x16 image the check
  // expects 16 * 16 * 4 = 1024 bytes.
  if (!rc) rc = spng_decode_image(ctx, px.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  spng_ctx_free(ctx);
  std::string got = rc ? spng_strerror(rc)
                       : std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) + ", " +
                             std::to_string(size) + " bytes RGBA";
  check(!rc && ihdr.width == 16 && ihdr.height == 16 && size == 16 * 16 * 4, "spng 16x16.png", got);
}

void brotli() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "<p>placeholder page " + std::to_string(i) + "</p>\n";
  // The buffer is sized to the encoder's bound for this input length; packed_len goes in as the
  // capacity and comes back as the compressed length.
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  size_t packed_len = packed.size();
  bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &packed_len, packed.data());
  // The target holds exactly the original length, and back_len returns the bytes written, which
  // must equal text.size().
  std::string back(text.size(), '\0');
  size_t back_len = back.size();
  ok = ok && BrotliDecoderDecompress(packed_len, packed.data(), &back_len, reinterpret_cast<uint8_t*>(back.data())) ==
                 BROTLI_DECODER_RESULT_SUCCESS;
  check(ok && back_len == text.size() && back == text, "brotli round trip",
        std::to_string(text.size()) + " -> " + std::to_string(packed_len) + " -> " + std::to_string(back_len));
}

void curl() {
  // Global initialisation comes before any easy handle and is paired with curl_global_cleanup at
  // the end.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string got = std::string("libcurl ") + v->version + ", " + (v->ssl_version ? v->ssl_version : "no TLS") +
                    ", zlib " + (v->libz_version ? v->libz_version : "none");
  bool https = false;
  // protocols is an array of names ended by a null pointer.
  for (const char* const* p = v->protocols; *p; ++p) https = https || std::strcmp(*p, "https") == 0;
  // Passes only for a libcurl built on OpenSSL, reporting a zlib version, and listing https among
  // its protocols.
  check(v->ssl_version && std::strncmp(v->ssl_version, "OpenSSL/", 8) == 0 && v->libz_version && https,
        "curl_version_info", got);
  CURL* c = curl_easy_init();
  // Only options are set and no transfer is made; the && chain skips both setopt calls when no
  // handle was created.
  check(c && curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK,
        "curl easy handle", c ? "created" : "none");
  curl_easy_cleanup(c);
  curl_global_cleanup();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: smoke <16x16.png>\n");
    return 2;
  }
  sha256();
  idna();
  png(argv[1]);
  brotli();
  curl();
  // Printed once, after every check has run.
  std::printf("%s\n", failures ? "FAILED" : "all ok");
  return failures ? 1 : 0;
}
