#pragma once
// JSON: a free-form value with sorted object keys, whole-document readers whose failure
// texts carry " at line L column C", and the compact writer.
//
// The value and its buffers are in json_value.cpp, the readers in json_reader.cpp (the byte
// reader itself: json_reader.h), the writers in json_writer.cpp. Typed records (Meta,
// InstallRequest, ...) are read by json_record.h on top of the same byte reader, so their
// failure texts and positions match the free-form reader's.
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tarvel::json {

class Value;

namespace detail {

// Buffers of values (element and member lists, long text). A freed buffer of up to 4 KiB
// waits in a list of its thread for the next value rather than going back to malloc: a large
// tree freed and read again then reuses its memory, where malloc would hand the pages back
// to the system and fault them in again, the largest cost of a big parse. How much a thread
// keeps: see keep_buffers_until_idle. The address sanitizer build keeps none, so it still
// sees every use after free.
void* pool_allocate(std::size_t bytes);
void pool_free(void* p, std::size_t bytes) noexcept;
// Whether this thread has called keep_buffers_until_idle.
bool keeping_until_idle() noexcept;
// The free-form reader's working stacks, kept by a thread between readings.
std::size_t spare_stack_bytes() noexcept;
void release_spare_stacks() noexcept;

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

// A thread keeps up to 1 MiB of freed value buffers for its next values, and the reader's
// stacks of up to 256 KiB. One that calls this keeps up to 64 MiB and 4 MiB, enough for a
// large document read again, and promises to call
// release_kept_buffers() whenever it runs out of work (the program's worker threads do), so
// that the memory goes back once the work is done.
void keep_buffers_until_idle() noexcept;
// Frees what this thread keeps, and has the allocator hand a large amount back to the system.
void release_kept_buffers() noexcept;
// What this thread keeps now, in bytes (buffers and stacks).
std::size_t kept_buffer_bytes() noexcept;

using Array = std::vector<Value, detail::PoolAllocator<Value>>;

namespace detail {

// Copies n (<= 24) bytes into the 24 at `to` and zeroes the rest, without a call to memcpy:
// two overlapping copies of a fixed size cover any length.
inline void copy_small(char* to, const char* from, std::size_t n) noexcept {
  std::memset(to, 0, 24);
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    }
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The key order of the objects a reader closed last, one entry a member count: the objects
// of a list mostly repeat their keys, so their order is found once and then only checked.
struct KeyOrders {
  static constexpr std::size_t kMax = 16;
  struct Entry {
    std::size_t n = 0;     // 0: empty
    std::size_t kept = 0;  // members kept (the last of equal keys)
    std::uint64_t words[kMax][3];
    std::uint8_t take[kMax];  // positions in the given order that make the sorted one
  };
  Entry by_count[kMax + 1];
};

}  // namespace detail

// An object member's key: text of up to 23 bytes inside, longer text in one buffer of its
// exact size. It reads as a std::string_view (implicitly) and compares with any text.
class Key {
 public:
  Key() noexcept { std::memset(small_, 0, sizeof small_); }
  Key(std::string_view s) { set(s); }
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const Key& o) : Key(o.view()) {}
  Key(Key&& o) noexcept {
    std::memcpy(small_, o.small_, sizeof small_);
    o.small_[kSize] = 0;
  }
  Key& operator=(const Key& o) {
    if (this != &o) *this = Key(o);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(small_, o.small_, sizeof small_);
      o.small_[kSize] = 0;
    }
    return *this;
  }
  ~Key() { release(); }

  const char* data() const { return heap() ? heap_.data : small_; }
  std::size_t size() const { return heap() ? heap_.size : static_cast<unsigned char>(small_[kSize]); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return heap() ? std::string_view(heap_.data, heap_.size) : std::string_view(small_, static_cast<unsigned char>(small_[kSize])); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  // Byte order. Two inside keys compare as three big-endian words: past its text a key's
  // bytes are zero and its last byte is its length, so a shorter prefix comes first.
  bool less(const Key& o) const {
    if (!heap() && !o.heap()) {
      for (int w = 0; w < 3; ++w) {
        const std::uint64_t a = word(w), b = o.word(w);
        if (a != b) return big_endian(a) < big_endian(b);
      }
      return false;
    }
    return view() < o.view();
  }
  bool same(const Key& o) const {
    if (!heap() && !o.heap()) return word(0) == o.word(0) && word(1) == o.word(1) && word(2) == o.word(2);
    return view() == o.view();
  }

  friend bool operator==(const Key& a, const Key& b) { return a.same(b); }
  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  friend bool operator==(const Key& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  friend auto operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }
  template <class T>
    requires std::is_convertible_v<const T&, std::string_view>
  friend auto operator<=>(const Key& a, const T& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class Object;
  static constexpr std::size_t kSize = 23;  // the byte holding the inside length, or kHeap
  static constexpr unsigned char kHeap = 0xFF;
  struct Heap {
    char* data;
    std::size_t size;
  };
  bool heap() const { return static_cast<unsigned char>(small_[kSize]) == kHeap; }
  std::uint64_t word(int w) const {
    std::uint64_t v;
    std::memcpy(&v, small_ + 8 * w, 8);
    return v;
  }
  static std::uint64_t big_endian(std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) {
      return v;
    } else {
#if defined(__GNUC__)
      return __builtin_bswap64(v);
#else
      std::uint64_t r = 0;
      for (int i = 0; i < 8; ++i, v >>= 8) r = (r << 8) | (v & 0xFF);
      return r;
#endif
    }
  }
  void set(std::string_view s) {
    if (s.size() <= kSize) {
      detail::copy_small(small_, s.data(), s.size());
      small_[kSize] = static_cast<char>(s.size());
    } else {
      set_heap(s);
    }
  }
  void set_heap(std::string_view s);
  void release() noexcept {
    if (heap()) detail::pool_free(heap_.data, heap_.size);
  }

  union {
    char small_[24];
    Heap heap_;
  };
};

static_assert(sizeof(Key) == 24, "a key is 24 bytes");

// An object's members in one flat vector, in ascending byte order of their keys (the order
// the writer needs), one member a key. It reads like the std::map it replaces: a key given
// twice keeps the later value when parsed (insert_or_assign) and the first one in a braced
// list or through emplace. Lookups are binary searches. The keys are not to be changed
// through the iterators.
class Object {
 public:
  using Member = std::pair<Key, Value>;
  using value_type = Member;
  using Members = std::vector<Member, detail::PoolAllocator<Member>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Members in any order; of equal keys the last one stays.
  explicit Object(std::vector<Member> members);
  // The same, moving the members out of [first, last); orders, when given, remembers the
  // order found for the next object of the same keys.
  Object(Member* first, Member* last, detail::KeyOrders* orders = nullptr);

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
  friend class Reader;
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

  Value() : u_(0), kind_(Kind::Null) {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : u_(0), kind_(Kind::Bool) { b_ = b; }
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
  friend class Reader;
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
  // Takes o's content (kind_ already set to o's); o is left null. Scalars and text are
  // their bytes (set_text and the scalar constructors leave none of the 24 unset).
  void take(Value& o) noexcept {
    if (kind_ < Kind::Array) {
      std::memcpy(small_, o.small_, kSmall);
      small_size_ = o.small_size_;
    } else if (kind_ == Kind::Array) {
      new (&a_) Array(std::move(o.a_));
      o.a_.~Array();
    } else {
      new (&o_) Object(std::move(o.o_));
      o.o_.~Object();
    }
    o.kind_ = Kind::Null;
  }
  // Scalars and inside text own nothing: only the rest leave the inline path.
  void reset() noexcept {
    if (kind_ >= Kind::String && (kind_ != Kind::String || small_size_ == kHeap)) release();
    kind_ = Kind::Null;
  }
  void release() noexcept;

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
    detail::copy_small(small_, s.data(), s.size());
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
    if (members_[mid].first.view() < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return members_.begin() + static_cast<std::ptrdiff_t>(lo);
}

inline Object::iterator Object::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first.view() == key ? it : members_.end();
}

inline Object::const_iterator Object::find(std::string_view key) const {
  return const_cast<Object*>(this)->find(key);
}

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

template <class V>
std::pair<Object::iterator, bool> Object::emplace(std::string_view key, V&& value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first.view() == key) return {it, false};
  return {members_.emplace(it, Key(key), Value(std::forward<V>(value))), true};
}

template <class V>
std::pair<Object::iterator, bool> Object::insert_or_assign(std::string_view key, V&& value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first.view() == key) {
    it->second = Value(std::forward<V>(value));
    return {it, false};
  }
  return {members_.emplace(it, Key(key), Value(std::forward<V>(value))), true};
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

namespace detail {
// A float as failure texts name it: plain decimal, never an exponent ("1", "-0", "100000").
std::string display_float(double d);
}  // namespace detail

// What stood where another kind was expected, as failure texts name it:
// "null", "boolean `true`", "integer `1`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string unexpected_text(const Value& v);

}  // namespace tarvel::json
