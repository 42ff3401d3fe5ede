#pragma once
// URL patterns by the URL Pattern Standard, made from a constructor string such as
// "https://*.example.com/*". A pattern has eight components (protocol, username, password,
// hostname, port, pathname, search, hash); an address matches when each of its components
// matches the component's pattern. Matching is a plain test: groups are not captured.
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/url.h"

namespace tarvel::support {

class UrlPattern {
 public:
  enum Component { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
  static constexpr int kComponents = 8;

  // The standard's constructor-string form (no base URL, no options). Fails with
  // "invalid URL pattern: <reason>".
  static Result<UrlPattern> parse(std::string_view constructor_string);

  // As the permission grants write them: a search or hash left empty or absent becomes "*",
  // and so does a path left empty, absent or "/".
  static Result<UrlPattern> parse_grant(std::string_view text);

  // Whether the address (parsed by the WHATWG rules) matches; an unparsable address never does.
  bool test(std::string_view url) const;
  bool test(const Url& url) const;

  // The component's pattern string as the standard normalises it ("*", "example.com", ...).
  const std::string& component(Component c) const;
  // The text the pattern was made from.
  const std::string& text() const { return text_; }

  struct Compiled;  // one component's parts

 private:
  static Result<UrlPattern> build(std::string_view text, bool grant_rules);
  std::string text_;
  std::shared_ptr<const std::array<Compiled, kComponents>> components_;
};

}  // namespace tarvel::support
