/*
 * Turns an already parsed JSON value into notes: it must be an array whose every entry is an array
 * of three strings, taken in order as key, hash and type. The first entry that breaks this shape
 * fails the whole list.
 */
#include "cache/note.h"

#include "support/json_record.h"

namespace tarvel::cache {

Result<std::vector<Note>> notes_from_value(const json::Value& v) {
  using json::invalid_type;
  using json::Unexpected;
  constexpr std::string_view kTuple = "a tuple of size 3";
  if (!v.is_array()) return fail(invalid_type(Unexpected::of(v), "a sequence"));
  std::vector<Note> out;
  out.reserve(v.as_array().size());
  for (const json::Value& e : v.as_array()) {
    if (!e.is_array()) return fail(invalid_type(Unexpected::of(e), kTuple));
    const json::Array& a = e.as_array();
    std::string* parts[3];
    Note n;
    parts[0] = &n.key;
    parts[1] = &n.hash;
    parts[2] = &n.type;
    // The length is checked before each element, so ["k","h"] fails at i = 2 with "invalid length
    // 2, expected a tuple of size 3".
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= a.size())
        return fail("invalid length " + std::to_string(i) + ", expected " + std::string(kTuple));
      if (!a[i].is_string()) return fail(invalid_type(Unexpected::of(a[i]), "a string"));
      *parts[i] = a[i].as_string();
    }
    if (a.size() > 3) return fail("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tarvel::cache
