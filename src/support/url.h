#pragma once
// URLs by the WHATWG URL Standard's basic URL parser (no setters, no state override).
//
// A Url holds the parsed components; the accessors give the same texts as the web's URL
// object: href() is the serialisation, protocol() "https:", host() "h:8080", hostname() "h",
// port() "8080" or "", pathname(), search() "?q" or "", hash() "#f" or "". The raw accessors
// (scheme(), query(), fragment(), has_host()) tell an absent component from an empty one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tarvel::support {

class Url {
 public:
  enum class HostKind { None, Domain, IPv4, IPv6, Opaque, Empty };

  // Web-facing texts.
  std::string href() const;
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;
  std::string_view hostname() const { return host_ ? std::string_view(*host_) : std::string_view(); }
  std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string pathname() const;
  std::string search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
  std::string hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }
  // "scheme://host[:port]" for http(s), ws(s), ftp and blob URLs of those; otherwise "null".
  std::string origin() const;

  // Raw components.
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return host_.has_value(); }
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised: lower-case ASCII domain, dotted IPv4, [IPv6]
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;  // absent when it is the scheme's default
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one item holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses input (UTF-8; invalid sequences count as U+FFFD) against an optional base URL.
// Fails with "invalid URL: <reason>" where the standard returns failure.
Result<Url> url_parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port (ftp 21, http/ws 80, https/wss 443), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Host parsing as the URL parser does it; gives the serialised host. Used by URL patterns.
Result<std::string> url_host_parse(std::string_view input, bool is_opaque);

// Percent-encode sets of the standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
// Bytes only; the cache header's percent_decode also repairs UTF-8.
std::string percent_decode_bytes(std::string_view s);

}  // namespace tarvel::support
