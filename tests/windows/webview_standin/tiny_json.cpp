/*
 * Reads JSON text into Json values, and writes the log's text: a JSON string quoter and a hex
 * encoding both ways. parse_json runs one Parser over the text, whose single cursor `i` every
 * helper advances, so each value() call consumes exactly one value and leaves `i` just past it.
 * Nested objects and arrays recurse through value().
 */
#include "tiny_json.h"

#include <cstdlib>

namespace standin {
namespace {

// Holds a reference to the text, so the string must outlive the parse.
struct Parser {
  const std::string& t;
  std::size_t i = 0;

  void space() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  }
  bool lit(const char* word) {
    std::size_t n = std::char_traits<char>::length(word);
    if (t.compare(i, n, word) != 0) return false;
    i += n;
    return true;
  }
  // Encodes one code point in 1 to 4 bytes, by range; for example 0xE9 gives 0xC3 0xA9.
  static void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Reads exactly four characters as hex; false only where fewer than four remain.
  bool hex4(std::uint32_t& c) {
    if (i + 4 > t.size()) return false;
    c = static_cast<std::uint32_t>(std::strtoul(t.substr(i, 4).c_str(), nullptr, 16));
    i += 4;
    return true;
  }
  // Caller has checked that `i` is in range; on success `i` is past the closing quote.
  bool string(std::string& out) {
    if (t[i] != '"') return false;
    ++i;
    while (i < t.size() && t[i] != '"') {
      char ch = t[i++];
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (i >= t.size()) return false;
      char e = t[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          std::uint32_t c;
          if (!hex4(c)) return false;
          if (c >= 0xD800 && c < 0xDC00 && t.compare(i, 2, "\\u") == 0) {
            i += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, c);
          break;
        }
        default: out += e;
      }
    }
    // Text that ends before the closing quote is malformed.
    if (i >= t.size()) return false;
    ++i;
    return true;
  }
  bool value(Json& v) {
    space();
    if (i >= t.size()) return false;
    char c = t[i];
    if (c == '{') {
      v.kind = Json::Object;
      ++i;
      space();
      if (i < t.size() && t[i] == '}') return ++i, true;
      for (;;) {
        space();
        std::string key;
        if (i >= t.size() || !string(key)) return false;
        space();
        if (i >= t.size() || t[i] != ':') return false;
        ++i;
        Json member;
        if (!value(member)) return false;
        // A repeated key keeps the last value.
        v.members[key] = std::move(member);
        space();
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        // After a comma the loop needs another key, so a trailing comma before '}' fails in
        // string().
        if (i < t.size() && t[i] == '}') return ++i, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++i;
      space();
      if (i < t.size() && t[i] == ']') return ++i, true;
      for (;;) {
        Json item;
        if (!value(item)) return false;
        v.items.push_back(std::move(item));
        space();
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        // A trailing comma before ']' fails, since value() finds no number at ']'.
        if (i < t.size() && t[i] == ']') return ++i, true;
        return false;
      }
    }
    if (c == '"') {
      v.kind = Json::String;
      return string(v.s);
    }
    if (lit("true")) return v.kind = Json::Bool, v.b = true, true;
    if (lit("false")) return v.kind = Json::Bool, v.b = false, true;
    if (lit("null")) return v.kind = Json::Null, true;
    char* end = nullptr;
    v.n = std::strtod(t.c_str() + i, &end);
    // strtod read nothing, so the text is not a value here.
    if (end == t.c_str() + i) return false;
    v.kind = Json::Number;
    i = static_cast<std::size_t>(end - t.c_str());
    return true;
  }
};

}  // namespace

bool parse_json(const std::string& text, Json& out) {
  Parser p{text};
  if (!p.value(out)) return false;
  p.space();
  // Only whitespace may follow the value; "1 2" fails because `i` stops at the 2.
  return p.i == text.size();
}

std::string quote(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string to_hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Reads two digits at a time; a final odd digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

}  // namespace standin
