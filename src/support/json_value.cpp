#include "support/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

#include "platform/os/memory.h"
#include "support/thread_owned.h"

namespace tarvel::json {

namespace detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_JSON_KEEPS_NONE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_JSON_KEEPS_NONE 1
#endif
#endif

// What a thread keeps at most: a thread that releases its lists when it runs out of work may
// keep enough for a large document read again; any other keeps enough for everyday calls.
#ifdef TARVEL_JSON_KEEPS_NONE
constexpr std::size_t kBusyKeep = std::size_t{64} << 20;
constexpr std::size_t kIdleKeep = std::size_t{1} << 20;
#else
constexpr std::size_t kBusyKeep = std::size_t{64} << 20;
constexpr std::size_t kIdleKeep = std::size_t{1} << 20;
#endif
// Less than this freed by a release is not worth a walk over the heap.
constexpr std::size_t kTrimAfter = std::size_t{4} << 20;

// Size classes 32, 48, 64, 96, 128, ..., 3072, 4096 bytes: steps of half a power of two
// waste less of a block (an object of six members is 336 bytes) than doubling would.
constexpr int kClasses = 15;
constexpr std::size_t kLargest = 4096;

constexpr std::size_t class_bytes(int c) {
  return c == 0 ? 32 : c % 2 ? std::size_t{3} << ((c - 1) / 2 + 4) : std::size_t{1} << (c / 2 + 5);
}

// The class of each size in steps of 16 bytes (every class size is a multiple of 16).
constexpr auto kClassOf = [] {
  std::array<std::uint8_t, kLargest / 16> t{};
  int c = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    while (class_bytes(c) < (i + 1) * 16) ++c;
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}();

int size_class(std::size_t bytes) {
  if (bytes > kLargest) return -1;
  return bytes == 0 ? 0 : kClassOf[(bytes - 1) / 16];
}

std::size_t class_size(int c) { return class_bytes(c); }

static_assert(class_bytes(kClasses - 1) == kLargest);

struct FreeBlock {
  FreeBlock* next;
};

struct FreeLists {
  FreeBlock* head[kClasses] = {};
  std::size_t kept = 0;
  std::size_t limit = kIdleKeep;
  std::size_t release() noexcept {
    const std::size_t freed = kept;
    for (FreeBlock*& h : head)
      while (h) {
        FreeBlock* next = h->next;
        ::operator delete(h);
        h = next;
      }
    kept = 0;
    return freed;
  }
  ~FreeLists() { release(); }
};

// This thread's lists; a value freed after they went at thread end goes straight to malloc.
using ThreadLists = support::ThreadOwned<FreeLists>;

}  // namespace

void* pool_allocate(std::size_t bytes) {
  int c = size_class(bytes);
  if (c < 0) return ::operator new(bytes);
  if (FreeLists* l = ThreadLists::peek()) {
    if (FreeBlock* b = l->head[c]) {
      l->head[c] = b->next;
      l->kept -= class_size(c);
#if defined(__GNUC__)
      // The list is a chain through memory long unused: fetching the next link now, while
      // this block is filled, keeps the next allocation from waiting for it.
      if (b->next) __builtin_prefetch(b->next, 1);
#endif
      return b;
    }
  }
  return ::operator new(class_size(c));
}

void pool_free(void* p, std::size_t bytes) noexcept {
  int c = size_class(bytes);
  const std::size_t size = c < 0 ? 0 : class_size(c);
  FreeLists* l = c < 0 || kBusyKeep == 0 ? nullptr : ThreadLists::get();
  if (!l || l->kept + size > l->limit) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l->head[c];
  l->head[c] = b;
  l->kept += size;
}

}  // namespace detail

bool detail::keeping_until_idle() noexcept {
  const detail::FreeLists* l = detail::ThreadLists::peek();
  return l && detail::kBusyKeep > 0 && l->limit == detail::kBusyKeep;
}

void keep_buffers_until_idle() noexcept {
  if (detail::FreeLists* l = detail::ThreadLists::get()) l->limit = detail::kBusyKeep;
}

void release_kept_buffers() noexcept {
  std::size_t freed = detail::spare_stack_bytes();
  detail::release_spare_stacks();
  if (detail::FreeLists* l = detail::ThreadLists::peek()) freed += l->release();
  if (freed >= detail::kTrimAfter) platform::release_free_memory();
}

std::size_t kept_buffer_bytes() noexcept {
  const detail::FreeLists* l = detail::ThreadLists::peek();
  return (l ? l->kept : 0) + detail::spare_stack_bytes();
}

Object::Object(std::initializer_list<Member> members) {
  // std::map kept the first of equal keys here.
  members_.reserve(members.size());
  for (const Member& m : members) emplace(m.first, m.second);
}

Object::Object(std::vector<Member> members) : Object(members.data(), members.data() + members.size()) {}

Object::Object(Member* first, Member* last, detail::KeyOrders* orders) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  members_.reserve(n);
  std::size_t k = 1;
  while (k < n && first[k - 1].first.less(first[k].first)) ++k;
  if (k >= n) {
    for (Member* p = first; p != last; ++p) members_.push_back(std::move(*p));
    return;
  }
  // The same keys as the last object of this many members: the same order. (A long key
  // never matches, its last byte being the heap mark.)
  detail::KeyOrders::Entry* seen = orders && n <= detail::KeyOrders::kMax ? &orders->by_count[n] : nullptr;
  if (seen && seen->n == n) {
    std::size_t i = 0;
    while (i < n && first[i].first.word(0) == seen->words[i][0] && first[i].first.word(1) == seen->words[i][1] &&
           first[i].first.word(2) == seen->words[i][2])
      ++i;
    if (i == n) {
      for (std::size_t j = 0; j < seen->kept; ++j) members_.push_back(std::move(first[seen->take[j]]));
      return;
    }
  }
  // Sort positions, not members, so each member moves once. Stable: of equal keys the
  // last given is the last of its run, and stays. The first k are in order already.
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > 32) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto less = [first](std::uint32_t a, std::uint32_t b) { return first[a].first.less(first[b].first); };
  if (n <= 16) {
    for (std::size_t i = k; i < n; ++i) {
      std::uint32_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (i + 1 == n || !first[order[i]].first.same(first[order[i + 1]].first)) order[kept++] = order[i];
  if (seen) {
    seen->n = 0;
    bool inside = true;
    for (std::size_t i = 0; i < n && inside; ++i) {
      inside = !first[i].first.heap();
      for (int w = 0; w < 3; ++w) seen->words[i][w] = first[i].first.word(w);
    }
    if (inside) {
      for (std::size_t i = 0; i < kept; ++i) seen->take[i] = static_cast<std::uint8_t>(order[i]);
      seen->kept = kept;
      seen->n = n;
    }
  }
  for (std::size_t i = 0; i < kept; ++i) members_.push_back(std::move(first[order[i]]));
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) throw std::out_of_range("json::Object::at");
  return it->second;
}

const Value& Object::at(std::string_view key) const { return const_cast<Object*>(this)->at(key); }

std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

void Key::set_heap(std::string_view s) {
  std::memset(small_, 0, sizeof small_);  // every byte set: keys are compared a word at a time
  heap_.data = static_cast<char*>(detail::pool_allocate(s.size()));
  std::memcpy(heap_.data, s.data(), s.size());
  heap_.size = s.size();
  small_[kSize] = static_cast<char>(kHeap);
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String: detail::pool_free(heap_.data, heap_.size); break;
    case Kind::Array: a_.~Array(); break;
    case Kind::Object: o_.~Object(); break;
    default: break;
  }
}

Value::Value(const Value& o) : kind_(o.kind_) {
  switch (kind_) {
    case Kind::String: set_text(o.as_string()); break;
    case Kind::Array: new (&a_) Array(o.a_); break;
    case Kind::Object: new (&o_) Object(o.o_); break;
    case Kind::Null: break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::UInt: u_ = o.u_; break;
    case Kind::Float: f_ = o.f_; break;
  }
}

void Value::wrong_kind() { throw std::logic_error("json::Value read as another kind"); }

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::Int: return i_ == o.i_;
    case Kind::UInt: return u_ == o.u_;
    case Kind::Float: return f_ == o.f_;
    case Kind::String: return as_string() == o.as_string();
    case Kind::Array: return a_ == o.a_;
    case Kind::Object: return o_ == o.o_;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

}  // namespace tarvel::json
