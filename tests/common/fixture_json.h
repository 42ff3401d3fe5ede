/*
 * Reader walks the text once with a cursor and builds a Value tree by recursive descent. value()
 * dispatches on the first character, string() decodes escapes into UTF-8 through put(), and read()
 * requires that the whole text is used. Value keeps a slot for every kind side by side, and lets
 * tests look up object members by name with typed fall-backs.
 */
#pragma once
// A small JSON reader for tests: the Web Platform Tests data files, and the steps a window test
// gives the stand-in webview runtime (which links nothing of the program's). Unlike the
// program's reader it turns lone UTF-16 surrogates into U+FFFD, as a browser's USVString does.
// Malformed text throws std::runtime_error.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Value> arr;
  std::vector<std::pair<std::string, Value>> obj;  // in the text's order

  // This is a linear search in the text's order, so with a duplicated key the first one wins.
  const Value* get(const std::string& k) const {
    for (auto& [key, v] : obj)
      if (key == k) return &v;
    return nullptr;
  }
  // The mutable overload reuses the const search rather than repeating it.
  Value* get(const std::string& k) { return const_cast<Value*>(std::as_const(*this).get(k)); }
  bool is_string() const { return kind == String; }

  // A member of the kind asked for, else the fall-back.
  std::string text(const std::string& k, const std::string& fallback = "") const {
    // A member of another kind, such as a number where text is asked for, gives the fall-back
    // rather than a conversion.
    const Value* v = get(k);
    return v && v->kind == String ? v->str : fallback;
  }
  double number(const std::string& k, double fallback = 0) const {
    const Value* v = get(k);
    return v && v->kind == Number ? v->num : fallback;
  }
  bool flag(const std::string& k, bool fallback = false) const {
    const Value* v = get(k);
    return v && v->kind == Bool ? v->b : fallback;
  }
};

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}
  Value read() {
    Value v = value();
    ws();
    // Anything but whitespace after the first value, such as a second document, throws.
    if (i_ != s_.size()) bad("trailing data");
    return v;
  }

 private:
  [[noreturn]] static void bad(const char* what) { throw std::runtime_error(std::string("malformed JSON: ") + what); }
  // Only these four ASCII characters count as whitespace, as in JSON.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  char next() {
    if (i_ >= s_.size()) bad("the text ends early");
    return s_[i_++];
  }
  // After a member or an item: true at the closing bracket, false at a comma.
  bool closes(char close) {
    ws();
    const char c = next();
    if (c != close && c != ',') bad("a comma or a closing bracket is missing");
    return c == close;
  }
  Value value() {
    ws();
    Value v;
    if (i_ >= s_.size()) bad("a value is missing");
    char c = s_[i_];
    if (c == '{') {
      v.kind = Value::Object;
      ++i_;
      ws();
      // An empty object is handled before the loop, because the loop expects a key. A trailing
      // comma, as in {"a":1,}, still throws when string() meets the brace.
      if (i_ < s_.size() && s_[i_] == '}') { ++i_; return v; }
      do {
        ws();
        std::string k = string();
        ws();
        if (next() != ':') bad("a colon is missing");
        v.obj.emplace_back(std::move(k), value());
      } while (!closes('}'));
      return v;
    }
    if (c == '[') {
      v.kind = Value::Array;
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == ']') { ++i_; return v; }
      // Items are read until closes() sees the bracket. A trailing comma fails in value(), which
      // meets "]" and reports an unknown value.
      do v.arr.push_back(value());
      while (!closes(']'));
      return v;
    }
    if (c == '"') {
      v.kind = Value::String;
      v.str = string();
      return v;
    }
    // Literals are matched by prefix only, so "nullx" reads as null and then fails as trailing
    // data or as a missing comma.
    if (s_.compare(i_, 4, "null") == 0) { i_ += 4; return v; }
    if (s_.compare(i_, 4, "true") == 0) { i_ += 4; v.kind = Value::Bool; v.b = true; return v; }
    if (s_.compare(i_, 5, "false") == 0) { i_ += 5; v.kind = Value::Bool; return v; }
    size_t end = i_;
    while (end < s_.size() && std::string("+-0123456789.eE").find(s_[end]) != std::string::npos) ++end;
    if (end == i_) bad("an unknown value");
    v.kind = Value::Number;
    v.num = std::stod(s_.substr(i_, end - i_));
    i_ = end;
    return v;
  }
  unsigned hex4() {
    if (i_ + 4 > s_.size()) bad("a short \\u escape");
    // Exactly four characters are taken as the UTF-16 code unit.
    unsigned u = std::stoul(s_.substr(i_, 4), nullptr, 16);
    i_ += 4;
    return u;
  }
  static void put(std::string& out, unsigned cp) {
    // For example, U+00E9 (233) takes the two-byte branch: 0xC0 | 3 gives 0xC3, and 0x80 | 41
    // gives 0xA9.
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | cp >> 6); out += char(0x80 | (cp & 63)); }
    else if (cp < 0x10000) { out += char(0xE0 | cp >> 12); out += char(0x80 | ((cp >> 6) & 63)); out += char(0x80 | (cp & 63)); }
    else { out += char(0xF0 | cp >> 18); out += char(0x80 | ((cp >> 12) & 63)); out += char(0x80 | ((cp >> 6) & 63)); out += char(0x80 | (cp & 63)); }
  }
  std::string string() {
    if (next() != '"') bad("a string is missing");
    std::string out;
    for (;;) {
      char c = next();
      if (c == '"') return out;
      // Unescaped bytes, UTF-8 included, are copied as they are.
      if (c != '\\') { out += c; continue; }
      char e = next();
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned u = hex4();
          if (u >= 0xD800 && u <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
            size_t save = i_;
            i_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) { put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)); break; }
            // When the second escape is not a low surrogate, the cursor goes back so that escape
            // is decoded on its own, and the lone high surrogate becomes U+FFFD.
            i_ = save;
          }
          put(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
          break;
        }
        // Any other escape character, including a quote, a backslash or a slash, stands for
        // itself.
        default: out += e;
      }
    }
  }
  std::string s_;
  size_t i_ = 0;
};

inline Value parse(const std::string& text) { return Reader(text).read(); }

inline Value read_file(const std::string& path) {
  // Binary mode keeps "\r\n" bytes unchanged on Windows.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return Reader(ss.str()).read();
}

}  // namespace fixture
