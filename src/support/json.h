#pragma once
// JSON: a free-form value with sorted object keys, whole-document readers whose failure
// texts carry " at line L column C", and the compact writer.
//
// Typed records (Meta, InstallRequest, ...) are read by json_record.h on top of the same
// tokenizer, so their failure texts and positions match the free-form reader's.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tarvel::json {

class Value;

namespace detail {

// Buffers of values (element and member lists, long text). A freed buffer of up to 4 KiB
// waits in a list of its thread for the next value rather than going back to malloc: a large
// tree freed and read again then reuses its memory, where malloc would hand the pages back
// to the system and fault them in again, the largest cost of a big parse. A thread keeps at
// most 64 MiB so; the address sanitizer build keeps none, so it still sees every use after free.
void* pool_allocate(std::size_t bytes);
void pool_free(void* p, std::size_t bytes) noexcept;

template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(pool_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace detail

using Array = std::vector<Value, detail::PoolAllocator<Value>>;

// An object's members in one flat vector, in ascending byte order of their keys (the order
// the writer needs), one member a key. It reads like the std::map it replaces: a key given
// twice keeps the later value when parsed (insert_or_assign) and the first one in a braced
// list or through emplace. Lookups are binary searches. The keys are not to be changed
// through the iterators.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using value_type = Member;
  using Members = std::vector<Member, detail::PoolAllocator<Member>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Members in any order; of equal keys the last one stays.
  explicit Object(std::vector<Member> members);
  // The same, moving the members out of [first, last).
  Object(Member* first, Member* last);

  // (Defined below Value, which they need complete.)
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const;
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);
  // Adds the member unless the key is there already.
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value);
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);
  std::size_t erase(std::string_view key);
  void clear();

  bool operator==(const Object& o) const;

 private:
  iterator lower_bound(std::string_view key);
  Members members_;
};

struct Null {};

// One value. A tagged union rather than std::variant: a move is a copy of its bytes and a
// kind switch, and text up to kSmall bytes lives inside the value, longer text in one
// buffer of its exact size.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() : kind_(Kind::Null) {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : kind_(Kind::Bool) { b_ = b; }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : kind_(i >= 0 ? Kind::UInt : Kind::Int) {
    if (i >= 0)
      u_ = static_cast<std::uint64_t>(i);
    else
      i_ = i;
  }
  Value(std::uint64_t u) : kind_(Kind::UInt) { u_ = u; }
  Value(double d) : kind_(Kind::Float) { f_ = d; }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s) : kind_(Kind::String) { set_text(s); }
  Value(Array a) : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
  Value(Object o) : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }

  Value(const Value& o);
  Value(Value&& o) noexcept : kind_(o.kind_) { take(o); }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      kind_ = o.kind_;
      take(o);
    }
    return *this;
  }
  ~Value() { reset(); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }

  // Each throws std::logic_error when the value is of another kind.
  bool as_bool() const { return expect(Kind::Bool), b_; }
  // Negative integers only; non-negative ones are UInt.
  std::int64_t as_int() const { return expect(Kind::Int), i_; }
  std::uint64_t as_uint() const { return expect(Kind::UInt), u_; }
  double as_float() const { return expect(Kind::Float), f_; }
  // Valid while the value lives and is not changed.
  std::string_view as_string() const {
    expect(Kind::String);
    return small_size_ <= kSmall ? std::string_view(small_, small_size_) : std::string_view(heap_.data, heap_.size);
  }
  const Array& as_array() const { return expect(Kind::Array), a_; }
  Array& as_array() { return expect(Kind::Array), a_; }
  const Object& as_object() const { return expect(Kind::Object), o_; }
  Object& as_object() { return expect(Kind::Object), o_; }

  // Object member or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  static constexpr std::uint8_t kSmall = 24;
  static constexpr std::uint8_t kHeap = 0xFF;
  struct Heap {
    char* data;
    std::size_t size;
  };

  void expect(Kind k) const {
    if (kind_ != k) wrong_kind();
  }
  [[noreturn]] static void wrong_kind();
  void set_text(std::string_view s);
  // Takes o's content (kind_ already set to o's); o is left null.
  void take(Value& o) noexcept {
    switch (kind_) {
      case Kind::Null: break;
      case Kind::Bool: b_ = o.b_; break;
      case Kind::Int: i_ = o.i_; break;
      case Kind::UInt: u_ = o.u_; break;
      case Kind::Float: f_ = o.f_; break;
      case Kind::String: copy_text_bytes(o); break;
      case Kind::Array: new (&a_) Array(std::move(o.a_)); o.a_.~Array(); break;
      case Kind::Object: new (&o_) Object(std::move(o.o_)); o.o_.~Object(); break;
    }
    o.kind_ = Kind::Null;
  }
  // The text's bytes (set_text fills every inside byte) or its buffer.
  void copy_text_bytes(const Value& o) noexcept {
    if (o.small_size_ == kHeap)
      heap_ = o.heap_;
    else
      std::memcpy(small_, o.small_, kSmall);
    small_size_ = o.small_size_;
  }
  void reset() noexcept {
    switch (kind_) {
      case Kind::String:
        if (small_size_ == kHeap) detail::pool_free(heap_.data, heap_.size);
        break;
      case Kind::Array: a_.~Array(); break;
      case Kind::Object: o_.~Object(); break;
      default: break;
    }
    kind_ = Kind::Null;
  }

  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double f_;
    Heap heap_;
    char small_[kSmall];
    Array a_;
    Object o_;
  };
  Kind kind_;
  std::uint8_t small_size_ = 0;  // text: its length when inside, kHeap when in heap_
};

inline void Value::set_text(std::string_view s) {
  if (s.size() <= kSmall) {
    std::memset(small_, 0, kSmall);
    if (!s.empty()) std::memcpy(small_, s.data(), s.size());
    small_size_ = static_cast<std::uint8_t>(s.size());
  } else {
    heap_.data = static_cast<char*>(detail::pool_allocate(s.size()));
    std::memcpy(heap_.data, s.data(), s.size());
    heap_.size = s.size();
    small_size_ = kHeap;
  }
}

inline bool operator==(const Null&, const Null&) { return true; }

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::const_iterator Object::cbegin() const { return members_.begin(); }
inline Object::const_iterator Object::cend() const { return members_.end(); }
inline std::size_t Object::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline void Object::clear() { members_.clear(); }

inline Object::iterator Object::lower_bound(std::string_view key) {
  std::size_t lo = 0, hi = members_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(members_[mid].first) < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return members_.begin() + static_cast<std::ptrdiff_t>(lo);
}

inline Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

template <class V>
std::pair<Object::iterator, bool> Object::emplace(std::string_view key, V&& value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::string(key), Value(std::forward<V>(value))), true};
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = Value(std::forward<V>(value));
    return {it, false};
  }
  return {members_.emplace(it, std::string(key), Value(std::forward<V>(value))), true};
}

inline Value& Object::operator[](std::string_view key) { return emplace(key, Value()).first->second; }

inline bool Object::operator==(const Object& o) const { return members_ == o.members_; }

static_assert(sizeof(Object) <= 24 && sizeof(Array) <= 24, "a container fits the value's 24 bytes");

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
