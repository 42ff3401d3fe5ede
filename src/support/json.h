#pragma once
// JSON: a free-form value with sorted object keys, whole-document readers whose failure
// texts carry " at line L column C", and the compact writer.
//
// Typed records (Meta, InstallRequest, ...) are read by json_record.h on top of the same
// tokenizer, so their failure texts and positions match the free-form reader's.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tarvel::json {

class Value;
using Array = std::vector<Value>;
// std::map<std::string> orders keys by their bytes, which is the order the writer needs.
using Object = std::map<std::string, Value, std::less<>>;

struct Null {};

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) { normalise(); }
  Value(std::int64_t i) : v_(i) { normalise(); }
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }

  bool as_bool() const { return std::get<bool>(v_); }
  // Negative integers only; non-negative ones are UInt.
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const = default;

 private:
  void normalise() {
    if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) v_ = static_cast<std::uint64_t>(*i);
  }
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

inline bool operator==(const Null&, const Null&) { return true; }

// One whole JSON document (white space around it allowed). The text form takes input that
// is already UTF-8; the bytes form also fails with "invalid unicode code point" on a string
// that is not. Failures read "<message> at line L column C".
Result<Value> parse_text(std::string_view text);
Result<Value> parse_bytes(std::string_view bytes);

// Compact form; object keys in ascending byte order.
std::string to_compact(const Value& v);
void write_compact(std::string& out, const Value& v);
// A JSON string literal with this program's escaping rule: only '"', '\\' and U+0000..U+001F.
void write_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Pretty form, two spaces a level, no line end after the last bracket.
std::string to_pretty(const Value& v);

// A declared record in the pretty form: members in the caller's order, one a line.
//   PrettyObject o; o.member("id", id); ...; std::string text = o.finish();
class PrettyObject {
 public:
  PrettyObject() : out_("{") {}
  void member(std::string_view key, std::string_view text_value);
  void member(std::string_view key, const Value& v);
  std::string finish();

 private:
  void key(std::string_view key);
  std::string out_;
  bool empty_ = true;
};

// A float as the writer prints it: shortest round-trip digits, "1.0", "1e-7", "1.5e300".
void write_float(std::string& out, double d);

// What stood where another kind was expected, as failure texts name it:
// "null", "boolean `true`", "integer `1`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string unexpected_text(const Value& v);

}  // namespace tarvel::json
