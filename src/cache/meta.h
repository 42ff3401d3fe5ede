#pragma once
// One cached address of the authoring tool, in its one JSON form.
#include <string>
#include <string_view>

#include "support/json_record.h"
#include "support/result.h"

namespace tarvel::cache {

struct Meta {
  std::string url;
  std::string sha;
  std::string type;
  std::string etag;
  bool immutable = false;
  bool feed = false;
  bool operator==(const Meta&) const = default;
};

enum class MetaField { Url, Sha, Type, Etag, Immutable, Feed };

// The one JSON form, a row a member (json::field_index<kMeta>(key) gives a member's number).
inline constexpr auto kMeta =
    json::record("Meta", json::field("url", &Meta::url, json::Presence::Required),
                 json::field("sha", &Meta::sha, json::Presence::Defaulted),
                 json::field("type", &Meta::type, json::Presence::Defaulted),
                 json::field("etag", &Meta::etag, json::Presence::Defaulted),
                 json::field("immutable", &Meta::immutable, json::Presence::Defaulted),
                 json::field("feed", &Meta::feed, json::Presence::Defaulted));

// Compact JSON, all six members in declaration order.
std::string meta_to_json(const Meta& m);
// Whole JSON text (already UTF-8).
Result<Meta> parse_meta(std::string_view text);
// Whole JSON document as bytes (a meta file's content).
Result<Meta> parse_meta_bytes(std::string_view bytes);
// %XX sequences to bytes, one pass; ill-formed UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace tarvel::cache
