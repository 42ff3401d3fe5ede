#include "support/json_reader.h"

#include "support/thread_owned.h"
#include "support/utf8.h"

#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvel::json {

namespace {

// Bytes that end the plain run of a string: '"', '\\' and the control characters.
constexpr auto kStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The one-letter escapes and what they stand for; 0 for any other byte.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether double arithmetic rounds each step to double (not x87's wider registers).
constexpr bool kExactDoubles = FLT_EVAL_METHOD == 0;

#if defined(__GNUC__)
#define TARVEL_INLINE inline __attribute__((always_inline))
#else
#define TARVEL_INLINE inline
#endif

// Index of the first '"', '\\' or control byte at or after k (n when none); `high` is set
// when a byte before it is >= 0x80. Sixteen bytes a step with SSE2 (every x86-64), else
// eight where the machine is little-endian, else one.
TARVEL_INLINE std::size_t scan_plain(const char* data, std::size_t k, std::size_t n, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (n - k >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // v <= 0x1F
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const unsigned highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stops) {
      const int at = std::countr_zero(stops);
      high |= (highs & ((1u << at) - 1)) != 0;
      return k + static_cast<std::size_t>(at);
    }
    high |= highs != 0;
    k += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    std::uint64_t seen_high = 0;
    while (n - k >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + k, 8);
      const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      // A byte's high bit marks a zero byte (quote, backslash) or one below 0x20. Borrows
      // only run upwards from a marked byte, so the lowest mark is exact.
      const std::uint64_t stop =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
      if (stop) {
        const int bit = std::countr_zero(stop);  // the stop byte's high bit
        seen_high |= w & kHigh & ((std::uint64_t{1} << (bit - 7)) - 1);
        high |= seen_high != 0;
        return k + static_cast<std::size_t>(bit / 8);
      }
      seen_high |= w & kHigh;
      k += 8;
    }
    high |= seen_high != 0;
  }
  while (k < n && !kStop[static_cast<unsigned char>(data[k])]) {
    high |= static_cast<unsigned char>(data[k]) >= 0x80;
    ++k;
  }
  return k;
}

// A short plain text: when the closing quote comes within the next 16 bytes (8 without
// SSE2) with no '\\', control byte or byte >= 0x80 before it, its length; else -1, and the
// caller takes the general path.
TARVEL_INLINE std::ptrdiff_t short_plain(const char* data, std::size_t k, std::size_t n) {
#if defined(__SSE2__)
  if (n - k < 16) return -1;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
  const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                     _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(other, v)));  // or high bit
  if (quotes == 0) return -1;
  const unsigned before = (quotes & (0u - quotes)) - 1;  // the bytes before the first quote
  return (others & before) ? -1 : std::countr_zero(quotes);
#else
  if constexpr (std::endian::native == std::endian::little) {
    if (n - k < 8) return -1;
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    std::uint64_t w;
    std::memcpy(&w, data + k, 8);
    const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    const std::uint64_t stop =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w) & kHigh;
    if (!stop) return -1;
    const int at = std::countr_zero(stop) / 8;
    return data[k + static_cast<std::size_t>(at)] == '"' ? at : -1;
  }
  return -1;
#endif
}

}  // namespace

std::string Unexpected::text() const {
  switch (kind) {
    case Null: return "null";
    case Bool: return b ? "boolean `true`" : "boolean `false`";
    case Unsigned: return "integer `" + std::to_string(u) + "`";
    case Signed: return "integer `" + std::to_string(i) + "`";
    case Float: return "floating point `" + detail::display_float(f) + "`";
    case Str: {
      std::string out = "string ";
      support::write_debug_quoted(out, s);
      return out;
    }
    case Seq: return "sequence";
    case Map: return "map";
  }
  return "";
}

Unexpected Unexpected::of(const Value& v) {
  Unexpected u{Null};
  switch (v.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Bool: u.kind = Bool; u.b = v.as_bool(); break;
    case Value::Kind::Int: u.kind = Signed; u.i = v.as_int(); break;
    case Value::Kind::UInt: u.kind = Unsigned; u.u = v.as_uint(); break;
    case Value::Kind::Float: u.kind = Float; u.f = v.as_float(); break;
    case Value::Kind::String: u.kind = Str; u.s = v.as_string(); break;
    case Value::Kind::Array: u.kind = Seq; break;
    case Value::Kind::Object: u.kind = Map; break;
  }
  return u;
}

std::string invalid_type(const Unexpected& u, std::string_view expected) {
  std::string out = "invalid type: ";
  out += u.text();
  out += ", expected ";
  out += expected;
  return out;
}

std::string unexpected_text(const Value& v) { return Unexpected::of(v).text(); }

// ---------------------------------------------------------------- errors

bool Reader::fail_at(std::string msg, std::size_t pos) {
  // The first failure is the one reported; later clean-up steps may fail again.
  if (!has_err_) {
    has_err_ = true;
    positioned_ = true;
    msg_ = std::move(msg);
    pos_ = pos;
  }
  return false;
}

bool Reader::custom(std::string msg) {
  if (!has_err_) {
    has_err_ = true;
    positioned_ = false;
    msg_ = std::move(msg);
  }
  return false;
}

void Reader::fix_position() {
  if (has_err_ && !positioned_) {
    positioned_ = true;
    pos_ = i_;
  }
}

std::string Reader::error_text() const {
  std::size_t pos = positioned_ ? pos_ : i_;
  std::string_view before = in_.substr(0, pos);
  auto nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < line_start; ++k)
    if (before[k] == '\n') ++line;
  return msg_ + " at line " + std::to_string(line) + " column " + std::to_string(pos - line_start);
}

// ---------------------------------------------------------------- scanning

int Reader::peek_ws() {
  while (i_ < in_.size()) {
    char c = in_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++i_;
    else
      return static_cast<unsigned char>(c);
  }
  return -1;
}

bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return peek_error("recursion limit exceeded");
  }
  return true;
}

bool Reader::ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (i_ >= in_.size()) return error("EOF while parsing a value");
    if (in_[i_++] != *p) return error("expected ident");
  }
  return true;
}

bool Reader::hex4(unsigned& n) {
  if (in_.size() - i_ < 4) {
    i_ = in_.size();
    return error("EOF while parsing a string");
  }
  n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(static_cast<unsigned char>(in_[i_++]));
    if (v < 0) return error("invalid escape");
    n = (n << 4) | static_cast<unsigned>(v);
  }
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (i_ >= in_.size()) return error("EOF while parsing a string");
  char c = in_[i_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return error("invalid escape");
  }
  unsigned n1;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    support::push_utf8(out, n1);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (i_ >= in_.size()) return error("EOF while parsing a string");
  if (in_[i_] != '\\') {
    ++i_;
    return error("unexpected end of hex escape");
  }
  ++i_;
  if (i_ >= in_.size()) return error("EOF while parsing a string");
  if (in_[i_] != 'u') {
    ++i_;
    return error("unexpected end of hex escape");
  }
  ++i_;
  unsigned n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  support::push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_str(std::string& out) {
  out.clear();
  return parse_str_rest(out, false);
}

bool Reader::parse_str_rest(std::string& out, bool high) {
  // UTF-8 is checked a plain run at a time: an escape writes whole characters and never a
  // continuation byte, so the runs alone decide whether the text is UTF-8. As for the whole
  // text, the failure is told at the closing quote, after any other.
  bool bad = high && !support::is_utf8(out);
  const char* data = in_.data();
  const std::size_t n = in_.size();
  std::size_t start = i_;
  for (;;) {
    bool run_high = false;
    i_ = scan_plain(data, i_, n, run_high);
    if (run_high && !bad) bad = !support::is_utf8(std::string_view(data + start, i_ - start));
    if (i_ == n) return error("EOF while parsing a string");
    char c = data[i_];
    if (c == '"') {
      out.append(data + start, i_ - start);
      ++i_;
      if (bad) return error("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      out.append(data + start, i_ - start);
      ++i_;
      const char simple = i_ < n ? kUnescape[static_cast<unsigned char>(data[i_])] : 0;
      if (simple) {
        out.push_back(simple);
        ++i_;
      } else if (!parse_escape(out)) {
        return false;
      }
      start = i_;
      continue;
    }
    ++i_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::parse_str_view(std::string_view& out, std::string& scratch) {
  // Text without escapes is a view into the input.
  const char* data = in_.data();
  const std::size_t n = in_.size();
  bool high = false;
  std::size_t k = scan_plain(data, i_, n, high);
  if (k < n && data[k] == '"') {
    std::string_view text(data + i_, k - i_);
    i_ = k + 1;
    if (high && !support::is_utf8(text)) return error("invalid unicode code point");
    out = text;
    return true;
  }
  // The plain run scanned so far is kept; the rest goes on from its end.
  scratch.assign(data + i_, k - i_);
  i_ = k;
  if (!parse_str_rest(scratch, high)) return false;
  out = scratch;
  return true;
}

TARVEL_INLINE bool Reader::parse_key(std::string_view& key) {
  const std::ptrdiff_t len = short_plain(in_.data(), i_, in_.size());
  if (len >= 0) {
    key = std::string_view(in_.data() + i_, static_cast<std::size_t>(len));
    i_ += static_cast<std::size_t>(len) + 1;
    return true;
  }
  return parse_str_view(key, key_scratch_);
}

bool Reader::ignore_str() {
  const char* data = in_.data();
  const std::size_t n = in_.size();
  bool high = false;
  for (;;) {
    i_ = scan_plain(data, i_, n, high);
    if (i_ == n) return error("EOF while parsing a string");
    char c = data[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n) return error("EOF while parsing a string");
      char e = data[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          unsigned v;
          if (!hex4(v)) return false;
          break;
        }
        default: return error("invalid escape");
      }
      continue;
    }
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::ignore_number() {
  // Sign already eaten. Grammar only: a skipped number is never converted.
  int c = i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : 0;
  if (i_ < in_.size()) ++i_;
  if (c == '0') {
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return error("invalid number");
  }
  if (peek() == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      ++i_;
      any = true;
    }
    if (!any) return peek_error("invalid number");
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    int d = i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : 0;
    if (i_ < in_.size()) ++i_;
    if (!is_digit(d)) return error("invalid number");
    while (is_digit(peek())) ++i_;
  }
  return true;
}

bool Reader::parse_number(bool positive, std::size_t start, Number& num) {
  // start: index of the sign or first digit, for the float conversion.
  if (i_ >= in_.size()) return error("EOF while parsing a value");
  char c = in_[i_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    const char* data = in_.data();
    const std::size_t n = in_.size();
    std::size_t k = i_;
    // Nineteen digits always fit in 64 bits; only longer numbers need the overflow test.
    const std::size_t sure = n - k > 18 ? k + 18 : n;
    while (k < sure && is_digit(data[k])) sig = sig * 10 + static_cast<unsigned>(data[k++] - '0');
    while (k < n && is_digit(data[k])) {
      unsigned d = static_cast<unsigned>(data[k] - '0');
      if (!overflow && sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++k;
    }
    i_ = k;
  } else {
    return error("invalid number");
  }
  bool is_float = overflow;
  // The fraction's digits go on into sig while it stays below 2^53, for the exact fast
  // conversion below; scale is the power of ten sig is then to be multiplied by.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  bool exact = !overflow && sig < kExact;
  int scale = 0;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      if (exact) {
        sig = sig * 10 + static_cast<unsigned>(in_[i_] - '0');
        --scale;
        exact = sig < kExact;
      }
      ++i_;
      any = true;
    }
    if (!any) {
      if (i_ < in_.size()) return peek_error("invalid number");
      return peek_error("EOF while parsing a value");
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    bool negative_exp = false;
    if (peek() == '+' || peek() == '-') negative_exp = in_[i_++] == '-';
    if (i_ >= in_.size()) return error("EOF while parsing a value");
    const char d = in_[i_++];
    if (!is_digit(static_cast<unsigned char>(d))) return error("invalid number");
    int e = d - '0';
    while (is_digit(peek())) {
      if (e < 10000) e = e * 10 + (in_[i_] - '0');
      ++i_;
    }
    scale += negative_exp ? -e : e;
  }
  if (is_float && exact && scale >= -22 && scale <= 22 && kExactDoubles) {
    // sig and 10^|scale| are exact doubles, so one multiplication or division rounds once:
    // the correctly rounded value, as the general conversion gives.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double d = static_cast<double>(sig);
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    num = {Number::F64, 0, 0, positive ? d : -d};
    return true;
  }
  if (!is_float) {
    if (positive) {
      num = {Number::U64, sig, 0, 0};
      return true;
    }
    // -0 and values below i64's range become floats.
    if (sig != 0 && sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      num = {Number::I64, 0, static_cast<std::int64_t>(0 - sig), 0};
      return true;
    }
  }
  double d = 0;
  const char* first = in_.data() + start;
  const char* last = in_.data() + i_;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the first non-zero digit.
    std::int64_t mag = 0, exp = 0;
    bool seen_nonzero = false, after_point = false;
    const char* p = first;
    if (*p == '-') ++p;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero) {
        if (*p != '0') {
          seen_nonzero = true;
          if (!after_point) ++mag;
        } else if (after_point) {
          --mag;
        }
      } else if (!after_point) {
        ++mag;
      }
    }
    if (p < last) {
      ++p;
      bool neg = false;
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      for (; p < last; ++p)
        if (exp < 100000000) exp = exp * 10 + (*p - '0');
      if (neg) exp = -exp;
    }
    if (seen_nonzero && mag + exp > 0) return error("number out of range");
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return error("invalid number");
  }
  if (!positive && d == 0) d = -0.0;
  num = {Number::F64, 0, 0, d};
  return true;
}

bool Reader::invalid_type_here(std::string_view expected) {
  // Describes the value that stands here; scalars are consumed to name them.
  int c = peek();
  Unexpected u{Unexpected::Null};
  std::string text;
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      break;
    case 't':
    case 'f':
      ++i_;
      if (!ident(c == 't' ? "rue" : "alse")) return false;
      u.kind = Unexpected::Bool;
      u.b = c == 't';
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      std::size_t start = i_;
      bool positive = c != '-';
      if (!positive) ++i_;
      Number n;
      if (!parse_number(positive, start, n)) return false;
      if (n.kind == Number::U64) {
        u.kind = Unexpected::Unsigned;
        u.u = n.u;
      } else if (n.kind == Number::I64) {
        u.kind = Unexpected::Signed;
        u.i = n.i;
      } else {
        u.kind = Unexpected::Float;
        u.f = n.f;
      }
      break;
    }
    case '"':
      ++i_;
      if (!parse_str(text)) return false;
      u.kind = Unexpected::Str;
      u.s = text;
      break;
    case '[': u.kind = Unexpected::Seq; break;
    case '{': u.kind = Unexpected::Map; break;
    default: return peek_error("expected value");
  }
  return error(invalid_type(u, expected));
}

// ---------------------------------------------------------------- member values

bool Reader::read_string(std::string& out) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return invalid_type_here("a string");
  ++i_;
  return parse_str(out);
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
  if (peek_ws() == 'n') {
    ++i_;
    if (!ident("ull")) return false;
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(s)) return false;
  out = std::move(s);
  return true;
}

bool Reader::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == 't' || c == 'f') {
    ++i_;
    if (!ident(c == 't' ? "rue" : "alse")) return false;
    out = c == 't';
    return true;
  }
  return invalid_type_here("a boolean");
}

bool Reader::read_u64(std::uint64_t& out) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type_here("u64");
  std::size_t start = i_;
  bool positive = c != '-';
  if (!positive) ++i_;
  Number n;
  if (!parse_number(positive, start, n)) return false;
  if (n.kind == Number::U64) {
    out = n.u;
    return true;
  }
  Unexpected u{Unexpected::Float};
  if (n.kind == Number::I64) {
    u.kind = Unexpected::Signed;
    u.i = n.i;
    return error("invalid value: " + u.text() + ", expected u64");
  }
  u.f = n.f;
  return error(invalid_type(u, "u64"));
}

bool Reader::read_scalar(int c, Value& out) {
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      // The four bytes at once; a word cut short or misspelt goes byte by byte, to place
      // its failure.
      if (in_.size() - i_ >= 4 && std::memcmp(in_.data() + i_, "null", 4) == 0) {
        i_ += 4;
      } else {
        ++i_;
        if (!ident("ull")) return false;
      }
      out.reset();
      return true;
    case 't':
    case 'f': {
      const char* word = c == 't' ? "true" : "alse";  // "false" after its first byte
      const std::size_t at = c == 't' ? i_ : i_ + 1;
      if (in_.size() - at >= 4 && std::memcmp(in_.data() + at, word, 4) == 0) {
        i_ = at + 4;
      } else {
        ++i_;
        if (!ident(c == 't' ? "rue" : "alse")) return false;
      }
      out = Value(c == 't');
      return true;
    }
    case '"': {
      ++i_;
      std::string_view s;
      if (const std::ptrdiff_t len = short_plain(in_.data(), i_, in_.size()); len >= 0) {
        s = std::string_view(in_.data() + i_, static_cast<std::size_t>(len));
        i_ += static_cast<std::size_t>(len) + 1;
      } else if (!parse_str_view(s, str_scratch_)) {
        return false;
      }
      out.reset();
      out.kind_ = Value::Kind::String;
      out.set_text(s);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        std::size_t start = i_;
        bool positive = c != '-';
        if (!positive) ++i_;
        Number n;
        if (!parse_number(positive, start, n)) return false;
        out.reset();
        if (n.kind == Number::U64) {
          out.kind_ = Value::Kind::UInt;
          out.u_ = n.u;
        } else if (n.kind == Number::I64) {
          out.kind_ = Value::Kind::Int;
          out.i_ = n.i;
        } else {
          out.kind_ = Value::Kind::Float;
          out.f_ = n.f;
        }
        return true;
      }
      return peek_error("expected value");
  }
}

namespace {

// The free-form reader's working stacks, and the key orders it has seen.
struct Stacks {
  struct Open {
    std::size_t start;  // its first entry on its stack
    bool object;
  };
  std::vector<Open> open;
  std::vector<Value> values;
  std::vector<Object::Member> members;
  detail::KeyOrders orders;
};

// One set a thread is kept between readings, so a large document does not grow its stacks
// from nothing (and fault their pages in) again each time, up to a size (see
// json::keep_buffers_until_idle). Held on the heap and let go at thread end through the OS
// layer, as the value buffers' lists are; a reading after that uses stacks of its own.
struct Spare {
  std::unique_ptr<Stacks> stacks;
  std::size_t bytes = 0;
};
using ThreadSpare = support::ThreadOwned<Spare>;

struct LentStacks {
  std::unique_ptr<Stacks> stacks;
  LentStacks() {
    if (Spare* s = ThreadSpare::peek()) {
      stacks = std::move(s->stacks);
      s->bytes = 0;
    }
    if (!stacks) stacks = std::make_unique<Stacks>();
  }
  ~LentStacks() {
    stacks->open.clear();
    stacks->values.clear();
    stacks->members.clear();
    const std::size_t bytes = stacks->values.capacity() * sizeof(Value) +
                              stacks->members.capacity() * sizeof(Object::Member) +
                              stacks->open.capacity() * sizeof(Stacks::Open);
    const std::size_t limit = detail::keeping_until_idle() ? std::size_t{4} << 20 : std::size_t{256} << 10;
    if (bytes > limit) return;
    if (Spare* s = ThreadSpare::get()) {
      s->stacks = std::move(stacks);
      s->bytes = bytes;
    }
  }
  LentStacks(const LentStacks&) = delete;
  LentStacks& operator=(const LentStacks&) = delete;
};

}  // namespace

std::size_t detail::spare_stack_bytes() noexcept {
  const Spare* s = ThreadSpare::peek();
  return s ? s->bytes : 0;
}

void detail::release_spare_stacks() noexcept {
  if (Spare* s = ThreadSpare::peek()) {
    s->stacks.reset();
    s->bytes = 0;
  }
}

bool Reader::read_value(Value& out) {
  int c = peek_ws();
  if (c != '[' && c != '{') return read_scalar(c, out);
  // Containers are read without recursion. The values of the open arrays, and the members
  // of the open objects, wait on two shared stacks; a closing bracket moves its part into a
  // vector of the exact size. No node is allocated a member. The stacks of this thread's
  // last reading are used again (LentStacks).
  LentStacks lent;
  std::vector<Stacks::Open>& open = lent.stacks->open;
  std::vector<Value>& values = lent.stacks->values;
  std::vector<Object::Member>& members = lent.stacks->members;
  detail::KeyOrders& orders = lent.stacks->orders;
  using Open = Stacks::Open;
  for (;;) {
    // c: the first byte of the next value, whose place the innermost container tells.
    if (c == '[' || c == '{') {
      if (!enter()) return false;
      ++i_;
      open.push_back({c == '{' ? members.size() : values.size(), c == '{'});
    } else if (!read_scalar(c, open.back().object ? members.back().second : values.emplace_back())) {
      return false;
    }
    // On to the next value, closing every container that ends first. Compact text (no
    // white space, a key or value right after the comma) takes the short path; anything
    // else, and every failure, the general steps.
    const char* data = in_.data();
    const std::size_t n = in_.size();
    for (;;) {
      const Open top = open.back();
      if (top.object) {
        bool first = members.size() == top.start;
        std::string_view key;
        if (n - i_ >= 2 && data[i_] == (first ? '"' : ',') && (first || data[i_ + 1] == '"')) {
          i_ += first ? 1 : 2;
          if (!parse_key(key)) return false;
        } else {
          int k = next_key(first, key);
          if (k < 0) return false;
          if (k == 0) goto close;
        }
        members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        if (i_ < n && data[i_] == ':') {
          ++i_;
        } else if (!object_colon()) {
          return false;
        }
        c = peek_ws();
        break;
      } else {
        bool first = values.size() == top.start;
        if (!first && n - i_ >= 2 && data[i_] == ',') {
          const int next = static_cast<unsigned char>(data[i_ + 1]);
          if (next != ']' && next != ' ' && next != '\n' && next != '\t' && next != '\r') {
            ++i_;
            c = next;
            break;
          }
        }
        int e = next_element(first);
        if (e < 0) return false;
        if (e > 0) {
          c = peek();
          break;
        }
      }
    close:
      // The closing bracket.
      leave();
      ++i_;
      // The finished container goes straight into its place, a null value until now.
      if (top.object) {
        Object done(members.data() + top.start, members.data() + members.size(), &orders);
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(top.start), members.end());
        open.pop_back();
        Value& place = open.empty() ? out : open.back().object ? members.back().second : values.emplace_back();
        place.reset();
        new (&place.o_) Object(std::move(done));
        place.kind_ = Value::Kind::Object;
      } else {
        auto from = values.begin() + static_cast<std::ptrdiff_t>(top.start);
        Array done(std::make_move_iterator(from), std::make_move_iterator(values.end()));
        values.erase(from, values.end());
        open.pop_back();
        Value& place = open.empty() ? out : open.back().object ? members.back().second : values.emplace_back();
        place.reset();
        new (&place.a_) Array(std::move(done));
        place.kind_ = Value::Kind::Array;
      }
      if (open.empty()) return true;
    }
  }
}

bool Reader::skip_value() {
  // An explicit stack of open brackets keeps hostile nesting off the call stack.
  std::string stack;
  char frame = 0;  // innermost open bracket, 0 when none
  for (;;) {
    int c = peek_ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++i_; if (!ident("ull")) return false; break;
      case 't': ++i_; if (!ident("rue")) return false; break;
      case 'f': ++i_; if (!ident("alse")) return false; break;
      case '-': ++i_; if (!ignore_number()) return false; break;
      case '"': ++i_; if (!ignore_str()) return false; break;
      case '[':
      case '{':
        ++i_;
        if (frame) stack.push_back(frame);
        frame = static_cast<char>(c);
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return peek_error("expected value");
    }
    if (!frame) return true;  // a scalar at the top
    bool accept_comma = !opened;
    // Close finished containers; stop at the start of the next value.
    for (;;) {
      int p = peek_ws();
      if (p < 0) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (p == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        ++i_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      int p = peek_ws();
      if (p < 0) return peek_error("EOF while parsing an object");
      if (p != '"') return peek_error("key must be a string");
      ++i_;
      if (!ignore_str()) return false;
      p = peek_ws();
      if (p < 0) return peek_error("EOF while parsing an object");
      if (p != ':') return peek_error("expected `:`");
      ++i_;
    }
  }
}

// ---------------------------------------------------------------- containers

// The step between members: the closing character ends the list (0), a comma or the first
// member goes on with the next character in c (1), anything else fails (-1).
int Reader::member_separator(bool& first, char close, const char* eof_text, const char* expected_text, int& c) {
  c = peek_ws();
  if (c == close) return 0;
  if (c < 0) {
    peek_error(eof_text);
    return -1;
  }
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    peek_error(expected_text);
    return -1;
  }
  return 1;
}

int Reader::next_element(bool& first) {
  int c;
  int step = member_separator(first, ']', "EOF while parsing a list", "expected `,` or `]`", c);
  if (step <= 0) return step;
  if (c == ']') {
    peek_error("trailing comma");
    return -1;
  }
  if (c < 0) {
    peek_error("EOF while parsing a value");
    return -1;
  }
  return 1;
}

int Reader::next_key(bool& first, std::string_view& key) {
  int c;
  int step = member_separator(first, '}', "EOF while parsing an object", "expected `,` or `}`", c);
  if (step <= 0) return step;
  if (c == '"') {
    ++i_;
    return parse_key(key) ? 1 : -1;
  }
  if (c == '}')
    peek_error("trailing comma");
  else if (c < 0)
    peek_error("EOF while parsing a value");
  else
    peek_error("key must be a string");
  return -1;
}

bool Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

bool Reader::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    return peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

bool Reader::end_map() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("trailing characters");
}

int Reader::open_record(const RecordShape& shape) {
  int c = peek_ws();
  if (c < 0) {
    peek_error("EOF while parsing a value");
    return -1;
  }
  if (c == '[' || c == '{') {
    if (!enter()) return -1;
    ++i_;
    return c;
  }
  invalid_type_here("struct " + std::string(shape.name));
  return -1;
}

bool Reader::close_record(int form, bool ok) {
  leave();
  // The closing bracket is read even after a failure, so an unplaced failure is placed after it.
  bool closed = form == '[' ? end_seq() : end_map();
  if (!ok) {
    fix_position();
    return false;
  }
  return closed;
}

bool Reader::record_invalid_length(int n, const RecordShape& shape) {
  return custom("invalid length " + std::to_string(n) + ", expected struct " + std::string(shape.name) + " with " +
                std::to_string(shape.count) + " elements");
}

bool Reader::open_list() {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '[') return invalid_type_here("a sequence");
  if (!enter()) return false;
  ++i_;
  return true;
}

bool Reader::close_list(bool ok) {
  leave();
  bool closed = end_seq();
  if (!ok) {
    fix_position();
    return false;
  }
  return closed;
}

bool Reader::finish() {
  if (has_err_) return false;
  if (peek_ws() >= 0) return peek_error("trailing characters");
  return true;
}

Result<Value> parse_text(std::string_view text) {
  return read_document<Value>(text, [](Reader& r, Value& v) { return r.read_value(v); });
}

Result<Value> parse_bytes(std::string_view bytes) {
  // Strings are checked for UTF-8 on both paths, so text and bytes read alike.
  return parse_text(bytes);
}

}  // namespace tarvel::json
