/*
 * Reads whole JSON documents into Value trees and writes trees back in compact or pretty form.
 * parse_bytes goes through parse_text. Both writers recurse through arrays and objects, hand every
 * other kind to write_scalar, and escape every key and text with write_string. PrettyObject builds
 * a record in one buffer in the caller's member order; finish moves that buffer out, so it is the
 * last call.
 */
#include "support/json.h"

#include "support/json_record.h"

namespace tarvel::json {

// The lookup is Object's binary search; the pointer goes into the object's member vector and stays
// valid only while that object is unchanged.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Result<Value> parse_text(std::string_view text) {
  return read_document<Value>(text, [](Reader& r, Value& v) { return r.read_value(v); });
}

Result<Value> parse_bytes(std::string_view bytes) {
  // Strings are checked for UTF-8 on both roads, so text and bytes read alike.
  return parse_text(bytes);
}

// Runs of plain bytes are copied with one append each; bytes of 0x80 and up pass unchanged, so
// UTF-8 text stays as it is.
void write_string(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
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
  // The tail after the last escaped byte, or the whole text when none needed escaping.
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

// Arrays and objects fall to the default and write nothing: both writers handle containers before
// calling this.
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

// Members sit 2*(level+1) spaces in, the closing bracket at 2*level, e.g. [1] at level 0 gives
// "[\n  1\n]". Empty containers stay on one line.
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

// The newline and two spaces are the indent of level 1, which is why the Value overload passes
// level 1 to write_pretty.
void PrettyObject::key(std::string_view k) {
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
  write_pretty(out_, v, 1);
}

std::string PrettyObject::finish() {
  // An object with no members gives "{}"; otherwise the closing brace stands on its own line.
  out_ += empty_ ? "}" : "\n}";
  return std::move(out_);
}

}  // namespace tarvel::json
