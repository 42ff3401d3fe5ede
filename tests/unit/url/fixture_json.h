/*
 * Reads a JSON text file into a tree of Value nodes. read_file loads the whole file into one
 * string, and Reader walks it once by recursive descent, moving a single index i_. Each Value's
 * kind says which of its fields holds the data. Object members are kept as pairs in file order,
 * not in a map. A file that cannot be opened, or data left after the top value, raises
 * std::runtime_error.
 */
#pragma once
// A small lenient JSON reader for the Web Platform Tests data files. Unlike the program's
// reader it turns lone UTF-16 surrogates into U+FFFD, as a browser's USVString does.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Value> arr;
  std::vector<std::pair<std::string, Value>> obj;

  // Scans members in file order, so with a duplicated key the first one wins; returns nullptr when
  // the key is absent or the value is not an object.
  const Value* get(const std::string& k) const {
    for (auto& [key, v] : obj)
      if (key == k) return &v;
    return nullptr;
  }
  bool is_string() const { return kind == String; }
};

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}
  Value read() {
    Value v = value();
    ws();
    // Only whitespace may follow the top value; "1 2" throws here.
    if (i_ != s_.size()) throw std::runtime_error("trailing data");
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  Value value() {
    ws();
    Value v;
    char c = s_.at(i_);
    if (c == '{') {
      v.kind = Value::Object;
      ++i_;
      ws();
      if (s_[i_] == '}') { ++i_; return v; }
      for (;;) {
        ws();
        std::string k = string();
        ws();
        ++i_;  // ':'
        v.obj.emplace_back(std::move(k), value());
        ws();
        // Consumes the character after each member: '}' ends the object, and anything else,
        // normally ',', goes on to the next member.
        if (s_[i_++] == '}') return v;
      }
    }
    if (c == '[') {
      v.kind = Value::Array;
      ++i_;
      ws();
      if (s_[i_] == ']') { ++i_; return v; }
      for (;;) {
        v.arr.push_back(value());
        ws();
        if (s_[i_++] == ']') return v;
      }
    }
    if (c == '"') {
      v.kind = Value::String;
      v.str = string();
      return v;
    }
    if (s_.compare(i_, 4, "null") == 0) { i_ += 4; return v; }
    if (s_.compare(i_, 4, "true") == 0) { i_ += 4; v.kind = Value::Bool; v.b = true; return v; }
    if (s_.compare(i_, 5, "false") == 0) { i_ += 5; v.kind = Value::Bool; return v; }
    // Anything else is read as a number: the longest run of sign, digit, dot and exponent
    // characters goes to std::stod, so "-1.5e3," gives -1500 with i_ left on the comma.
    size_t end = i_;
    while (end < s_.size() && std::string("+-0123456789.eE").find(s_[end]) != std::string::npos) ++end;
    v.kind = Value::Number;
    v.num = std::stod(s_.substr(i_, end - i_));
    i_ = end;
    return v;
  }
  unsigned hex4() {
    unsigned u = std::stoul(s_.substr(i_, 4), nullptr, 16);
    i_ += 4;
    return u;
  }
  // Encodes a code point as 1 to 4 UTF-8 bytes; 0xE9 becomes C3 A9.
  static void put(std::string& out, unsigned cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | cp >> 6); out += char(0x80 | (cp & 63)); }
    else if (cp < 0x10000) { out += char(0xE0 | cp >> 12); out += char(0x80 | ((cp >> 6) & 63)); out += char(0x80 | (cp & 63)); }
    else { out += char(0xF0 | cp >> 18); out += char(0x80 | ((cp >> 12) & 63)); out += char(0x80 | ((cp >> 6) & 63)); out += char(0x80 | (cp & 63)); }
  }
  std::string string() {
    std::string out;
    ++i_;  // opening quote
    for (;;) {
      char c = s_.at(i_++);
      if (c == '"') return out;
      if (c != '\\') { out += c; continue; }
      char e = s_.at(i_++);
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
            i_ = save;
          }
          put(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
          break;
        }
        default: out += e;
      }
    }
  }
  std::string s_;
  size_t i_ = 0;
};

inline Value read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return Reader(ss.str()).read();
}

}  // namespace fixture
