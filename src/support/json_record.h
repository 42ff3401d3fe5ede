#pragma once
// Typed records read straight from JSON bytes in one pass, and from an already parsed Value.
//
// Text path: a Reader walks the bytes; a record reads its members in document order, skips
// unknown members (iteratively, so any depth is safe), refuses a known key given twice and
// tests missing members once the object has ended. The first failure ends the reading and
// its text carries " at line L column C".
//
// Argument path: the same records from a json::Value; keys come in ascending byte order and
// failures carry no position.
//
// A record is declared once, one row a member, and that table drives reading (both paths)
// and writing:
//   constexpr auto kMeta = json::record("Meta", json::field("url", &Meta::url, Presence::Required),
//                                       json::field("sha", &Meta::sha, Presence::Defaulted), ...);
//   json::read_document<kMeta>(text); kMeta.from_value(v); kMeta.write(out, m); kMeta.index("sha");
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/json_reader.h"
#include "support/result.h"

namespace tarvel::json {

// ---- argument path ----

Result<std::string> text_from_value(const Value& v);
Result<std::optional<std::string>> optional_text_from_value(const Value& v);

// A record from a parsed value: field(const Value&, int member) -> Result<void>.
template <class F>
Result<void> record_from_value(const Value& v, const RecordShape& shape, F&& field) {
  if (v.is_array()) {
    const Array& a = v.as_array();
    for (int i = 0; i < shape.count; ++i) {
      if (static_cast<std::size_t>(i) >= a.size()) {
        if (shape.fields[i].presence == Presence::Defaulted) continue;
        return fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(shape.name) +
                    " with " + std::to_string(shape.count) + " elements");
      }
      if (auto r = field(a[i], i); !r) return r;
    }
    if (a.size() > static_cast<std::size_t>(shape.count))
      return fail("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    return ok();
  }
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, member] : v.as_object()) {
      int idx = shape.field_index(key);
      if (idx < 0) continue;
      if (auto r = field(member, idx); !r) return r;
      seen |= std::uint64_t{1} << idx;
    }
    for (int i = 0; i < shape.count; ++i)
      if (!(seen & (std::uint64_t{1} << i)) && shape.fields[i].presence == Presence::Required)
        return fail("missing field `" + std::string(shape.fields[i].name) + "`");
    return ok();
  }
  return fail(invalid_type(Unexpected::of(v), "struct " + std::string(shape.name)));
}

// ---- declared records ----

// One member's value, on either path and in the compact form. A record type with a member
// of another type adds its overloads here.
inline bool read_member(Reader& r, std::string& out) { return r.read_string(out); }
inline bool read_member(Reader& r, std::optional<std::string>& out) { return r.read_optional_string(out); }
inline bool read_member(Reader& r, bool& out) { return r.read_bool(out); }
inline bool read_member(Reader& r, std::uint64_t& out) { return r.read_u64(out); }

inline Result<void> member_from_value(const Value& v, std::string& out) {
  auto t = text_from_value(v);
  if (!t) return fail(std::move(t).error());
  out = std::move(*t);
  return ok();
}
inline Result<void> member_from_value(const Value& v, std::optional<std::string>& out) {
  auto t = optional_text_from_value(v);
  if (!t) return fail(std::move(t).error());
  out = std::move(*t);
  return ok();
}

inline void write_member(std::string& out, const std::string& s) { write_string(out, s); }
inline void write_member(std::string& out, const std::optional<std::string>& s) {
  if (s)
    write_string(out, *s);
  else
    out += "null";
}
inline void write_member(std::string& out, bool b) { out += b ? "true" : "false"; }
inline void write_member(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// One row of a record table: the member's name, its presence rule and the member itself.
template <class Rec, class M>
struct Field {
  using record_type = Rec;
  std::string_view name;
  Presence presence;
  M Rec::*member;

  Result<void> from_value(const Value& v, Rec& rec) const { return member_from_value(v, rec.*member); }
  void write(std::string& out, const Rec& rec) const { write_member(out, rec.*member); }
  void write_pretty(PrettyObject& o, const Rec& rec) const {
    static_assert(std::is_same_v<M, std::string>, "the pretty form holds text members only");
    o.member(name, std::string_view(rec.*member));
  }
};

// A member that is a list of records, each read and written by the element's own table
// (a template argument, like the table of read_record below).
template <class Rec, class Elem, const auto& ElemRecord>
struct ListField {
  using record_type = Rec;
  static constexpr const auto& element = ElemRecord;
  std::string_view name;
  Presence presence;
  std::vector<Elem> Rec::*member;

  void write(std::string& out, const Rec& rec) const {
    out.push_back('[');
    bool first = true;
    for (const Elem& e : rec.*member) {
      if (!first) out.push_back(',');
      first = false;
      element.write(out, e);
    }
    out.push_back(']');
  }
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member, Presence presence) {
  return {name, presence, member};
}

// field<kElement>("files", &Feed::files, Presence::Defaulted)
template <const auto& ElemRecord, class Rec, class Elem>
constexpr ListField<Rec, Elem, ElemRecord> field(std::string_view name, std::vector<Elem> Rec::*member,
                                                 Presence presence) {
  return {name, presence, member};
}

// A record's table: its name in failure texts and its members in declaration order.
template <class Rec, class... Fields>
class Record {
 public:
  using record_type = Rec;
  static constexpr int kCount = static_cast<int>(sizeof...(Fields));
  static_assert(kCount <= 64, "members seen are kept in 64 bits");

  constexpr Record(std::string_view name, Fields... fields)
      : name_(name), fields_(fields...), shapes_{FieldShape{fields.name, fields.presence}...} {}

  constexpr RecordShape shape() const { return {name_, shapes_.data(), kCount}; }
  constexpr const std::tuple<Fields...>& fields() const { return fields_; }
  // Member number (0-based) or -1.
  constexpr int index(std::string_view key) const {
    for (int i = 0; i < kCount; ++i)
      if (shapes_[i].name == key) return i;
    return -1;
  }

  // Argument path.
  Result<Rec> from_value(const Value& v) const {
    Rec rec{};
    auto done = record_from_value(v, shape(), [this, &rec](const Value& m, int i) {
      return from_value_at(m, rec, i, std::index_sequence_for<Fields...>{});
    });
    if (!done) return fail(std::move(done).error());
    return rec;
  }

  // Compact form, every member in declaration order.
  void write(std::string& out, const Rec& rec) const {
    char sep = '{';
    std::apply(
        [&out, &rec, &sep](const Fields&... f) {
          ((out.push_back(sep), sep = ',', write_string(out, f.name), out.push_back(':'), f.write(out, rec)), ...);
        },
        fields_);
    out.push_back('}');
  }

  // Pretty form (PrettyObject), every member in declaration order.
  std::string write_pretty(const Rec& rec) const {
    PrettyObject o;
    std::apply([&o, &rec](const Fields&... f) { (f.write_pretty(o, rec), ...); }, fields_);
    return o.finish();
  }

 private:
  template <std::size_t... I>
  Result<void> from_value_at(const Value& v, Rec& rec, int i, std::index_sequence<I...>) const {
    Result<void> done;
    ((i == static_cast<int>(I) && (done = std::get<I>(fields_).from_value(v, rec), true)) || ...);
    return done;
  }

  std::string_view name_;
  std::tuple<Fields...> fields_;
  std::array<FieldShape, sizeof...(Fields)> shapes_;
};

// json::record("Meta", json::field("url", &Meta::url, Presence::Required), ...)
template <class First, class... Rest>
constexpr auto record(std::string_view name, First first, Rest... rest) {
  using Rec = typename First::record_type;
  static_assert((std::is_same_v<Rec, typename Rest::record_type> && ...), "every member of one record");
  return Record<Rec, First, Rest...>(name, first, rest...);
}

template <const auto& R>
using RecordOf = typename std::remove_cvref_t<decltype(R)>::record_type;

// Text path: read_record<kMeta>(reader, m). The table is a template argument, so the member
// loop sees its names, count and presence rules as constants, as a hand-written reader would.
template <const auto& R>
bool read_record(Reader& r, RecordOf<R>& rec);

namespace detail {

template <const auto& R, std::size_t I>
bool read_member_at(Reader& r, RecordOf<R>& rec) {
  constexpr const auto& f = std::get<I>(R.fields());
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (requires { F::element; }) {
    auto& list = rec.*(f.member);
    list.clear();
    return r.read_list([&list](Reader& r) {
      list.emplace_back();
      return read_record<F::element>(r, list.back());
    });
  } else {
    return read_member(r, rec.*(f.member));
  }
}

template <const auto& R, std::size_t... I>
bool read_member_numbered(Reader& r, RecordOf<R>& rec, int i, std::index_sequence<I...>) {
  bool done = false;
  ((i == static_cast<int>(I) && (done = read_member_at<R, I>(r, rec), true)) || ...);
  return done;
}

}  // namespace detail

template <const auto& R>
bool read_record(Reader& r, RecordOf<R>& rec) {
  static constexpr RecordShape kShape = R.shape();
  return r.read_record(kShape, [&rec](Reader& r, int i) {
    return detail::read_member_numbered<R>(r, rec, i, std::make_index_sequence<R.kCount>{});
  });
}

// One whole document read as a declared record.
template <const auto& R>
Result<RecordOf<R>> read_document(std::string_view input) {
  return read_document<RecordOf<R>>(input, [](Reader& r, RecordOf<R>& rec) { return read_record<R>(r, rec); });
}

// A member's number (0-based, declaration order) in the table R, or none; keys compare byte for byte.
template <const auto& R>
constexpr std::optional<int> field_index(std::string_view key) {
  const int i = R.index(key);
  if (i < 0) return std::nullopt;
  return i;
}

}  // namespace tarvel::json
