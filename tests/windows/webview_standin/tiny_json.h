#pragma once
// The little JSON the stand-in reads (a test's script, one object a line) and writes (its log).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json* get(const std::string& key) const {
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
  }
  std::string str(const std::string& key, const std::string& fallback = "") const {
    const Json* v = get(key);
    return v && v->kind == String ? v->s : fallback;
  }
  double num(const std::string& key, double fallback = 0) const {
    const Json* v = get(key);
    return v && v->kind == Number ? v->n : fallback;
  }
  bool flag(const std::string& key, bool fallback = false) const {
    const Json* v = get(key);
    return v && v->kind == Bool ? v->b : fallback;
  }
  bool has(const std::string& key) const { return get(key) != nullptr; }
};

// Parses one value; false on malformed text.
bool parse_json(const std::string& text, Json& out);

// A JSON string literal of UTF-8 text (bytes that are not UTF-8 pass as they are).
std::string quote(const std::string& text);

// Lower-case hex of bytes, and back.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace standin
