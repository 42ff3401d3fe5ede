/*
 * Writes JSON text: scalars, whole Values in a compact form and a pretty form indented two spaces
 * a level, and PrettyObject, which builds one object member by member. Floats get their shortest
 * round-trip digits from std::to_chars in shortest_digits; display_float lays them out as plain
 * decimals, while write_float switches to an exponent for very large or small values. Every text
 * passes through write_string's escaping.
 */
#include "support/json.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tarvel::json {

namespace {

// The shortest round-trip digits of d (|d| > 0, finite) and the decimal exponent of the
// first digit: d = 0.d1d2d3... x 10^(exp10 + 1).
void shortest_digits(double d, std::string& digits, int& exp10) {
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as d, e.g. 1234.5
  // as "1.2345e+03": digits "12345", exp10 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  exp10 = std::stoi(std::string(s.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

// Rust's Display of a float: plain decimal, never an exponent, "1" for 1.0, "-0" for -0.0.
std::string detail::display_float(double d) {
  std::string out;
  // The sign comes from signbit so -0.0 prints "-0"; zero returns before shortest_digits, whose
  // input must be nonzero.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) return out + "0";
  std::string digits;
  int exp10;
  shortest_digits(d, digits, exp10);
  int point = exp10 + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // Worked cases: 0.00123 gives digits "123", point -2, so "0.00123"; 1500 gives "15", point 4, so
  // "1500"; 12.5 gives "125", point 2, so "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

void write_float(std::string& out, double d) {
  // NaN and infinities have no JSON number, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exp10;
  shortest_digits(d, digits, exp10);
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;     // position of the decimal point
  int k = kk - length;    // value = digits x 10^k
  // Integers with up to 16 digits before the point get ".0": 1e15 writes sixteen digits then ".0",
  // while 1e16 (kk 17) falls to the exponent form "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form: the first digit, the rest after a point, then kk - 1, e.g. 1.5e20 (digits
    // "15", kk 21) writes "1.5e20".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

void write_string(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  // Runs of bytes needing no escape are appended in one piece from start; bytes from 0x80 pass
  // unchanged.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

namespace {

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Value::Kind::Float: write_float(out, v.as_float()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    default: break;
  }
}

// Nested containers are written one element a line at two spaces a level; empty ones stay on one
// line as [] or {}. Recursion depth follows the value's nesting.
void write_pretty(std::string& out, const Value& v, int level) {
  auto indent = [&](int n) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(n) * 2, ' ');
  };
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      indent(level + 1);
      write_pretty(out, a[i], level + 1);
    }
    indent(level);
    out.push_back(']');
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, m] : o) {
      if (!first) out.push_back(',');
      first = false;
      indent(level + 1);
      write_string(out, k);
      out += ": ";
      write_pretty(out, m, level + 1);
    }
    indent(level);
    out.push_back('}');
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

void write_compact(std::string& out, const Value& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Value& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(out, e);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, m] : v.as_object()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      write_compact(out, m);
    }
    out.push_back('}');
  } else {
    write_scalar(out, v);
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

void PrettyObject::key(std::string_view k) {
  // A comma goes before every member but the first; each member starts a new line indented one
  // level.
  if (!empty_) out_.push_back(',');
  empty_ = false;
  out_ += "\n  ";
  write_string(out_, k);
  out_ += ": ";
}

void PrettyObject::member(std::string_view k, std::string_view text_value) {
  key(k);
  write_string(out_, text_value);
}

void PrettyObject::member(std::string_view k, const Value& v) {
  key(k);
  // Level 1 makes a nested value's inner lines indent under this member.
  write_pretty(out_, v, 1);
}

std::string PrettyObject::finish() {
  // An object with no members gets no line break before its closing brace; out_ is moved out, so
  // the object is spent after this.
  out_ += empty_ ? "}" : "\n}";
  return std::move(out_);
}

}  // namespace tarvel::json
