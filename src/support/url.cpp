/*
 * Parses URL text into Url objects with a character-by-character state machine and writes them
 * back out through href, host, pathname and origin. UrlParser::parse cleans the input, then walks
 * it once; some states step p back so that another state reads the same character again. Host text
 * goes through host_parse, which picks an IPv6, opaque, IPv4 or domain form. Credentials, path,
 * query and fragment are escaped by percent_encode_append using one of the constexpr encode-set
 * tables. A base Url, when given, supplies the scheme, authority, path and query that relative
 * input leaves out.
 */
#include "support/url.h"

#include <array>
#include <cstring>

#include "support/ascii.h"
#include "support/idna.h"
#include "support/utf8.h"

namespace tarvel::support {
namespace {

// The value the parser's character readers return once a position is past the end, so every state
// can test for end of input as if it were a character.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after is_hex has accepted c: OR-ing 0x20 turns 'A'..'F' into 'a'..'f', so 'C' gives 12
// just as 'c' does.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Bit tables of the percent-encode sets over ASCII; bytes >= 0x80 are always encoded.
struct SetTable {
  std::array<bool, 128> enc{};
};

// The sets build on each other: Query adds space, quote, '#' and angle brackets to the C0
// controls; SpecialQuery adds the apostrophe to Query; Path adds ?^`{} to Query; Userinfo adds
// /:;=@[\]| to Path; Component adds $%&+, to Userinfo. Fragment branches off the C0 set on its
// own. Only Component escapes '%', so an escape such as "%40" passes through the other sets
// unchanged.
constexpr SetTable make_set(EncodeSet s) {
  SetTable t{};
  for (int c = 0; c < 0x20; ++c) t.enc[c] = true;
  t.enc[0x7F] = true;
  auto add = [&](std::string_view chars) {
    for (char c : chars) t.enc[static_cast<unsigned char>(c)] = true;
  };
  if (s == EncodeSet::C0Control) return t;
  if (s == EncodeSet::Fragment) {
    add(" \"<>`");
    return t;
  }
  add(" \"#<>");
  if (s == EncodeSet::Query) return t;
  if (s == EncodeSet::SpecialQuery) {
    add("'");
    return t;
  }
  add("?^`{}");
  if (s == EncodeSet::Path) return t;
  add("/:;=@[\\]|");
  if (s == EncodeSet::Userinfo) return t;
  add("$%&+,");
  return t;
}

// percent_encode_append looks a table up by the EncodeSet's numeric value, so this order has to
// match the enum's order.
constexpr std::array<SetTable, 7> kSets = {
    make_set(EncodeSet::C0Control), make_set(EncodeSet::Fragment), make_set(EncodeSet::Query),
    make_set(EncodeSet::SpecialQuery), make_set(EncodeSet::Path), make_set(EncodeSet::Userinfo),
    make_set(EncodeSet::Component)};

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Escapes use upper-case hex, so the byte 0xE9 becomes "%E9".
inline void encode_byte(std::string& out, unsigned char b, const SetTable& t) {
  if (b >= 0x80 || t.enc[b]) {
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 15];
  } else {
    out += static_cast<char>(b);
  }
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains refuse everything that hosts refuse, plus all C0 controls, '%' and DEL. The '%' is in
// this list because percent-decoding has already been done by the time a domain is checked.
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// -- IPv4 --

// The IPv4 number parser; nullopt on failure. Values past 2^32 saturate (they fail anyway).
std::optional<uint64_t> ipv4_number(std::string_view in) {
  // The prefix decides the radix: "0x7f" is hex, "010" is octal (8), and a lone "0" stays decimal.
  // "08" fails because 8 is not an octal digit. A bare "0x" is left empty after its prefix and
  // counts as 0.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  if (in.empty()) return 0;
  uint64_t v = 0;
  for (char ch : in) {
    int d;
    if (radix == 16) {
      if (!is_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else {
      if (!is_digit(ch)) return std::nullopt;
      d = ch - '0';
      if (d >= radix) return std::nullopt;
    }
    // Once v passes 2^40 it stops growing, so a long run of digits cannot overflow; any value that
    // large fails the range check in ipv4_parse anyway.
    if (v < (uint64_t{1} << 40)) v = v * radix + d;
  }
  return v;
}

// Splits on dots and looks only at the last label, ignoring one trailing empty label. "a.b.1" and
// "1.2.3." give true, and so does "x.0x1f" because its last label parses as a hex number.
// "example.com" gives false, since "com" is not a number in any radix.
bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

Result<std::string> ipv4_parse(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: IPv4 address with too many parts");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid URL: bad IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid URL: IPv4 part out of range");
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid URL: IPv4 address out of range");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((v >> (8 * i)) & 255);
    if (i) out += '.';
  }
  return out;
}

// -- IPv6 --

Result<std::string> ipv6_parse(std::string_view in) {
  // a holds the eight 16-bit pieces. compress is the piece index where "::" stood, or -1 if there
  // was none. c(k) reads the input byte at k, or kEof past the end.
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : kEof; };
  const auto bad = [] { return fail("invalid URL: bad IPv6 address"); };
  // A leading "::" takes both colons at once; a single leading colon is an error.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return bad();
    // A ':' at the start of a piece can only be the second colon of "::", because the first colon
    // was already taken after the previous piece.
    if (c(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read were the first IPv4 octet, not hex: p goes back over them
    // so the dotted loop reads them again as decimal. At most six pieces may come before it,
    // because the four octets fill two pieces.
    if (c(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (c(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (c(p) == '.' && seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(c(p))) return bad();
        while (is_digit(c(p))) {
          int n = c(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad();
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad();
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      if (c(p) == kEof) return bad();
    } else if (c(p) != kEof) {
      return bad();
    }
    a[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end of the array, leaving zeros in the gap. For
  // "::1", compress is 1 and a[1] is 1; the one swap moves that 1 into a[7]. Without "::", all
  // eight pieces must have been given.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  // best_len starts at 1, so only runs of two or more zero pieces are compressed. The strict >
  // keeps the first of two runs of equal length.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char hx[] = "0123456789abcdef";
  // Worked case: pieces 2001,db8,0,0,0,0,0,1 give best 2 with length 4. The output is "2001:" and
  // "db8:", then ":" at index 2, the remaining zeros are skipped, and the last piece adds "1",
  // giving "[2001:db8::1]". If the run starts at index 0, "::" is written instead.
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    uint16_t v = a[i];
    bool started = false;
    // Leading hex zeros are dropped but the last digit is kept, so 0x0db8 is written as "db8" and
    // 0 as "0".
    for (int sh = 12; sh >= 0; sh -= 4) {
      int d = (v >> sh) & 15;
      if (d || started || sh == 0) {
        buf[n++] = hx[d];
        started = true;
      }
    }
    out.append(buf, n);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count as dots, so "%2E" and ".%2e" act as "." and ".." in path segments.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_nocase(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_nocase(s, ".%2e") || equals_ascii_nocase(s, "%2e.") || equals_ascii_nocase(s, "%2e%2e");
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// run marks the start of the bytes not yet copied. Each byte that needs an escape first flushes
// the plain bytes before it, so text with nothing to escape is appended in a single call.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  const SetTable& t = kSets[static_cast<size_t>(set)];
  // Copy runs that need no escaping in one go.
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80 && !t.enc[b]) continue;
    out.append(bytes.data() + run, i - run);
    encode_byte(out, b, t);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string percent_decode_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is copied as it is, so "%zz" and a trailing "%4" come
    // out unchanged.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Labels are checked for an "xn--" prefix at each dot because punycode labels must go through
// idna_to_ascii to be validated, even though they are plain ASCII.
Result<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII input without punycode labels only needs lower-casing.
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  bool punycode = false;
  if (ascii) {
    size_t start = 0;
    while (start <= domain.size()) {
      if (domain.size() - start >= 4 && equals_ascii_nocase(std::string_view(domain).substr(start, 4), "xn--")) punycode = true;
      size_t dot = domain.find('.', start);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  std::string result;
  if (ascii && !punycode) {
    result = domain;
    lower_ascii_in_place(result);
  } else {
    auto r = idna_to_ascii(domain);
    if (!r) return fail("invalid URL: bad international domain name: " + r.error());
    result = std::move(*r);
  }
  // Both conversion paths end with the same check: the result may not be empty, and it may not
  // contain any forbidden domain byte.
  if (result.empty()) return fail("invalid URL: empty host");
  for (char ch : result)
    if (is_forbidden_domain(static_cast<unsigned char>(ch))) return fail("invalid URL: forbidden character in host");
  return result;
}

// kind is set only on paths that return a host, and callers read it only after success. An opaque
// host (used by non-special schemes) is not decoded; only its controls and bytes >= 0x80 are
// escaped, and an empty one has kind Empty.
Result<std::string> host_parse(std::string_view input, bool is_opaque, Url::HostKind& kind) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid URL: unclosed IPv6 address");
    kind = Url::HostKind::IPv6;
    return ipv6_parse(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char ch : input)
      if (is_forbidden_host(static_cast<unsigned char>(ch))) return fail("invalid URL: forbidden character in host");
    std::string out;
    percent_encode_append(out, input, EncodeSet::C0Control);
    kind = out.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
    return out;
  }
  // Percent-decoding comes before the IDNA step, so "%41.com" is handled as "A.com" and then
  // lower-cased. Bytes that decode to invalid UTF-8 are replaced instead of being rejected.
  std::string domain = percent_decode_bytes(input);
  if (!is_utf8(domain)) domain = utf8_lossy(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_number(*ascii)) {
    kind = Url::HostKind::IPv4;
    return ipv4_parse(*ascii);
  }
  kind = Url::HostKind::Domain;
  return ascii;
}

}  // namespace

// Same as host_parse, but the host kind is thrown away.
Result<std::string> url_host_parse(std::string_view input, bool is_opaque) {
  Url::HostKind kind;
  return host_parse(input, is_opaque, kind);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// The port is added only when it is set. The parser clears port_ when it equals the scheme's
// default port.
std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  // An opaque path is stored as the single element path_[0] and is returned without a leading
  // slash.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // With no host and a first segment that is empty, the path would begin with "//" and be read
  // back as an authority. The "/." prefix avoids this: "web+x:/.//a" parses and is written out the
  // same way.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL's origin is the origin of the URL in its path, but only if that URL is http or
  // https; every other case gives "null".
  if (scheme_ == "blob") {
    auto inner = url_parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

class UrlParser {
 public:
  static Result<Url> parse(std::string_view raw, const Url* base);
};

Result<Url> UrlParser::parse(std::string_view raw, const Url* base) {
  // Trim C0 controls and spaces at both ends, drop tabs and newlines everywhere.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  const std::string_view trimmed = raw.substr(b, e - b);
  bool has_tab_or_newline = false;
  // Most input has no tab or newline, so a copy of the trimmed text is enough. Only input that
  // contains them is rebuilt byte by byte.
  for (char ch : trimmed) has_tab_or_newline |= ch == '\t' || ch == '\n' || ch == '\r';
  if (!has_tab_or_newline) {
    input.assign(trimmed);
  } else {
    input.reserve(trimmed.size());
    for (char ch : trimmed)
      if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;
  }
  if (!is_utf8(input)) input = utf8_lossy(input);

  enum class S {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
    FileHost, PathStart, Path, OpaquePath, Query, Fragment
  };

  Url url;
  S state = S::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::string_view in(input);
  const ptrdiff_t n = static_cast<ptrdiff_t>(in.size());
  // remaining(p) is the input after position p, which states use to look one character ahead.
  // special() is re-evaluated on each call because url.scheme_ changes while parsing.
  auto remaining = [&](ptrdiff_t p) { return p + 1 < n ? in.substr(p + 1) : std::string_view(); };
  auto special = [&] { return is_special_scheme(url.scheme_); };
  auto take_base_authority = [&] {
    url.username_ = base->username_;
    url.password_ = base->password_;
    url.host_ = base->host_;
    url.host_kind_ = base->host_kind_;
    url.port_ = base->port_;
  };
  auto shorten = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  };
  auto set_host = [&](std::string_view text, bool opaque) -> Result<void> {
    Url::HostKind kind = Url::HostKind::Domain;
    auto h = host_parse(text, opaque, kind);
    if (!h) return tl::unexpected(h.error());
    url.host_ = std::move(*h);
    url.host_kind_ = kind;
    return ok();
  };
  auto strip_opaque_trailing_spaces = [&] {
    if (url.opaque_path_ && !url.path_.empty()) {
      auto& p = url.path_[0];
      while (!p.empty() && p.back() == ' ') p.pop_back();
    }
  };

  // States that set --p make the same character, or kEof, be read again under the new state. At
  // kEof, p is then n-1, so the loop runs once more and the break at the bottom only triggers
  // after a state has kept p at n.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case S::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = S::Scheme;
        } else {
          state = S::NoScheme;
          --p;
        }
        break;

      case S::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = S::File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = S::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = S::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = S::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = S::OpaquePath;
          }
        } else {
          // There is no scheme after all: p = -1 restarts the parse from the first character, with
          // the buffer cleared, in NoScheme.
          buffer.clear();
          state = S::NoScheme;
          p = -1;
        }
        break;

      case S::NoScheme:
        // Relative input needs a base. When the base has an opaque path, the only relative input
        // allowed is a fragment ("#x"), which keeps the base's path and query.
        if (!base || (base->opaque_path_ && c != '#')) return fail("invalid URL: relative address without a base");
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = S::Fragment;
        } else if (base->scheme_ != "file") {
          state = S::Relative;
          --p;
        } else {
          state = S::File;
          --p;
        }
        break;

      case S::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining(p).empty() && remaining(p)[0] == '/') {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::Relative;
          --p;
        }
        break;

      case S::PathOrAuthority:
        if (c == '/') {
          state = S::Authority;
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = S::RelativeSlash;
        } else {
          take_base_authority();
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          } else if (c != kEof) {
            // Any other relative text replaces the base's last path segment: with a base path of
            // a/b, "c" gives a/c.
            url.query_.reset();
            shorten();
            state = S::Path;
            --p;
          }
        }
        break;

      case S::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = S::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = S::Authority;
        } else {
          take_base_authority();
          state = S::Path;
          --p;
        }
        break;

      case S::SpecialAuthoritySlashes:
        if (c == '/' && !remaining(p).empty() && remaining(p)[0] == '/') {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      // Special schemes accept any number of slashes or backslashes before the authority, so
      // "http:\\\\\\x" reaches host x.
      case S::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::Authority;
          --p;
        }
        break;

      case S::Authority:
        if (c == '@') {
          // A second '@' means the earlier one was part of the credentials. It is put back as
          // "%40" in front of the new text, so "a@b@c" gives username "a%40b" and host "c". The
          // first ':' splits username from password; later colons are escaped inside the password.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url.password_ : url.username_, std::string_view(&ch, 1),
                                  EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("invalid URL: empty host after credentials");
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = S::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case S::Host:
        // inside_brackets keeps the colons inside "[::1]" from being taken as the port separator.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("invalid URL: empty host");
          if (auto r = set_host(buffer, !special()); !r) return tl::unexpected(r.error());
          buffer.clear();
          state = S::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail("invalid URL: empty host");
          if (auto r = set_host(buffer, !special()); !r) return tl::unexpected(r.error());
          buffer.clear();
          state = S::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case S::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return fail("invalid URL: port out of range");
            }
            auto def = default_port(url.scheme_);
            if (def && *def == port) url.port_.reset();
            else url.port_ = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = S::PathStart;
          --p;
        } else {
          return fail("invalid URL: bad port");
        }
        break;

      case S::File:
        url.scheme_ = "file";
        url.host_ = std::string();
        url.host_kind_ = Url::HostKind::Empty;
        if (c == '/' || c == '\\') {
          state = S::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.host_kind_ = base->host_kind_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // Relative text under a file base keeps the base path minus its last segment, unless
            // the text starts with a drive letter, which replaces the whole path.
            if (!starts_with_drive_letter(in.substr(p))) shorten();
            else url.path_.clear();
            state = S::Path;
            --p;
          }
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::FileSlash:
        if (c == '/' || c == '\\') {
          state = S::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.host_kind_ = base->host_kind_;
            if (!starts_with_drive_letter(p < n ? in.substr(p) : std::string_view()) && !base->path_.empty() &&
                is_normalized_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = S::Path;
          --p;
        }
        break;

      case S::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = S::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host_ = std::string();
            url.host_kind_ = Url::HostKind::Empty;
            state = S::PathStart;
          } else {
            if (auto r = set_host(buffer, false); !r) return tl::unexpected(r.error());
            // The host "localhost" is turned into the empty host for file URLs.
            if (*url.host_ == "localhost") {
              url.host_ = std::string();
              url.host_kind_ = Url::HostKind::Empty;
            }
            buffer.clear();
            state = S::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case S::PathStart:
        if (special()) {
          state = S::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = S::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = S::Fragment;
        } else if (c != kEof) {
          state = S::Path;
          if (c != '/') --p;
        }
        break;

      case S::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          // ".." pops a segment; "." adds nothing. When either one ends the path instead of being
          // followed by a slash, an empty segment is added, so "/a/b/.." gives "/a/" and not "/a".
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // A first segment of a file path such as "C|" is stored as "C:".
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          }
        } else {
          // The whole run up to the next separator at once.
          size_t end = static_cast<size_t>(p) + 1;
          while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
          // Stops at '\\' even for non-special schemes. There the backslash is not a separator, so
          // the next round simply reads on from it.
          percent_encode_append(buffer, in.substr(p, end - p), EncodeSet::Path);
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case S::OpaquePath:
        if (c == '?') {
          strip_opaque_trailing_spaces();
          url.query_ = std::string();
          state = S::Query;
        } else if (c == '#') {
          strip_opaque_trailing_spaces();
          url.fragment_ = std::string();
          state = S::Fragment;
        } else if (c != kEof) {
          // An opaque path escapes only C0 controls, DEL and bytes >= 0x80, one byte at a time.
          encode_byte(url.path_[0], static_cast<unsigned char>(c), kSets[static_cast<size_t>(EncodeSet::C0Control)]);
        } else {
          strip_opaque_trailing_spaces();
        }
        break;

      case S::Query:
        if (c == '#' || c == kEof) {
          percent_encode_append(*url.query_, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = S::Fragment;
          }
        } else {
          // The whole query is collected up to '#' and escaped in a single step at the '#' or at
          // end of input. Special schemes also escape the apostrophe.
          size_t end = in.find('#', static_cast<size_t>(p));
          if (end == std::string_view::npos) end = in.size();
          buffer.append(in.substr(p, end - p));
          p = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case S::Fragment:
        if (c != kEof) {
          percent_encode_append(*url.fragment_, in.substr(p), EncodeSet::Fragment);
          // The rest of the input is the fragment, '#' included. It is escaped in one step, and p
          // moves to the last byte so the next round reads kEof.
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return url;
}

Result<Url> url_parse(std::string_view input, const Url* base) { return UrlParser::parse(input, base); }

}  // namespace tarvel::support
