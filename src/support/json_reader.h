#pragma once
// The byte reader under every JSON reading: one pass over the bytes, and failure texts that
// carry " at line L column C". The free-form reader (parse_text) and the typed records
// (json_record.h) both read through it, so their texts and positions match.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.h"
#include "support/result.h"

namespace tarvel::json {

enum class Presence : unsigned char {
  Required,   // absent: "missing field", and the array form must hold it
  Defaulted,  // absent in either form: default value
  Optional,   // absent member: none; the array form must still hold it (null allowed)
};

// The untyped view of a record table (json::Record makes it): what the member loops need.
struct FieldShape {
  std::string_view name;
  Presence presence;
};

struct RecordShape {
  std::string_view name;  // "Meta": texts say "struct Meta"
  const FieldShape* fields;
  int count;
  // Member number or -1; keys are compared byte for byte.
  int field_index(std::string_view key) const {
    for (int i = 0; i < count; ++i)
      if (fields[i].name == key) return i;
    return -1;
  }
};

// What stood where another kind was expected, described as failure texts name it.
struct Unexpected {
  enum Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map } kind;
  explicit Unexpected(Kind k = Null) : kind(k) {}
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;
  std::string text() const;
  static Unexpected of(const Value& v);
};

// "invalid type: <unexpected>, expected <what>"
std::string invalid_type(const Unexpected& u, std::string_view expected);

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}
  // The reader keeps a view: a temporary text would dangle.
  explicit Reader(const std::string&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Member values. Each returns false after recording the failure.
  bool read_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out);
  // A free-form value (nesting limited to 127 levels, like the free-form parser).
  bool read_value(Value& out);
  // Any well-formed value, discarded; no depth limit and no recursion.
  bool skip_value();

  // A record in object or array form; read_field(Reader&, int member) reads one member.
  template <class F>
  bool read_record(const RecordShape& shape, F&& read_field);
  // A list; read_element(Reader&) reads one element.
  template <class F>
  bool read_list(F&& read_element);

  // Only white space may follow the document.
  bool finish();

  bool failed() const { return has_err_; }
  // "<message> at line L column C"
  std::string error_text() const;
  std::size_t index() const { return i_; }

 private:
  // -1 end of input, else the next byte after white space.
  int peek_ws();
  int peek() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; }
  void eat() { ++i_; }

  bool fail_at(std::string msg, std::size_t pos);
  bool error(std::string msg) { return fail_at(std::move(msg), i_); }
  bool peek_error(std::string msg) { return fail_at(std::move(msg), i_ < in_.size() ? i_ + 1 : in_.size()); }
  bool custom(std::string msg);
  void fix_position();
  bool invalid_type_here(std::string_view expected);  // consumes a scalar to describe it

  bool enter();
  void leave() { ++depth_left_; }
  bool read_scalar(int c, Value& out);  // c: the value's first byte after white space, or -1
  bool ident(const char* rest);
  bool parse_str(std::string& out);           // after the opening quote
  // Appends the rest of the text from i_ to out; high: out already holds a byte >= 0x80.
  bool parse_str_rest(std::string& out, bool high);
  // After the opening quote: a view into the input, or into scratch when the text has escapes.
  bool parse_str_view(std::string_view& out, std::string& scratch);
  bool parse_key(std::string_view& key);      // after the opening quote; view valid until next key
  bool parse_escape(std::string& out);
  bool hex4(unsigned& n);
  bool ignore_str();
  bool ignore_number();

  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  bool parse_number(bool positive, std::size_t start, Number& n);  // sign already eaten

  int member_separator(bool& first, char close, const char* eof_text, const char* expected_text, int& c);
  int next_element(bool& first);                    // -1 failure, 0 end, 1 element
  int next_key(bool& first, std::string_view& key);  // -1 failure, 0 end, 1 key
  bool object_colon();
  bool end_seq();
  bool end_map();

  int open_record(const RecordShape& shape);  // '[' or '{', or -1
  bool close_record(int form, bool ok);
  bool record_invalid_length(int n, const RecordShape& shape);
  bool open_list();
  bool close_list(bool ok);

  std::string_view in_;
  std::size_t i_ = 0;
  int depth_left_ = 128;
  std::string key_scratch_;
  std::string str_scratch_;
  std::string msg_;
  std::size_t pos_ = 0;
  bool has_err_ = false;
  bool positioned_ = false;
};

template <class F>
bool Reader::read_record(const RecordShape& shape, F&& read_field) {
  int form = open_record(shape);
  if (form < 0) return false;
  bool ok = true;
  if (form == '[') {
    bool first = true;
    for (int i = 0; i < shape.count && ok; ++i) {
      int e = next_element(first);
      if (e < 0)
        ok = false;
      else if (e == 0) {
        if (shape.fields[i].presence != Presence::Defaulted) ok = record_invalid_length(i, shape);
      } else
        ok = read_field(*this, i);
    }
  } else {
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      int k = next_key(first, key);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      int idx = shape.field_index(key);
      if (idx < 0) {
        if (!object_colon() || !skip_value()) {
          ok = false;
          break;
        }
        continue;
      }
      if (seen & (std::uint64_t{1} << idx)) {
        ok = custom("duplicate field `" + std::string(shape.fields[idx].name) + "`");
        break;
      }
      if (!object_colon() || !read_field(*this, idx)) {
        ok = false;
        break;
      }
      seen |= std::uint64_t{1} << idx;
    }
    for (int i = 0; ok && i < shape.count; ++i)
      if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].presence == Presence::Required)
        ok = custom("missing field `" + std::string(shape.fields[i].name) + "`");
  }
  return close_record(form, ok);
}

template <class F>
bool Reader::read_list(F&& read_element) {
  if (!open_list()) return false;
  bool ok = true;
  bool first = true;
  for (;;) {
    int e = next_element(first);
    if (e <= 0) {
      ok = e == 0;
      break;
    }
    if (!read_element(*this)) {
      ok = false;
      break;
    }
  }
  return close_list(ok);
}

// One whole document read as a record: read(Reader&, T&) -> bool.
template <class T, class F>
Result<T> read_document(std::string_view input, F&& read) {
  Reader r(input);
  T t{};
  if (!read(r, t) || !r.finish()) return fail(r.error_text());
  return t;
}

}  // namespace tarvel::json
