/*
 * Compiles URL patterns into one list of parts per URL component and matches parsed URLs against
 * them. ConstructorParser first walks lenient tokens with a state machine and splits a constructor
 * string into component texts. build() then fills the gaps, drops default ports and compiles each
 * text: a strict tokenize feeds PatternParser, whose fixed text goes through that component's
 * canonicaliser, and pattern_string rebuilds a normalised pattern text. test() checks each
 * component of a Url against its Compiled parts through Matcher, a memoised backtracking search
 * over byte positions.
 */
#include "support/urlpattern.h"

#include <functional>
#include <optional>
#include <regex>

#include "support/ascii.h"

namespace tarvel::support {
namespace {

// ---- code points ----

struct CodePoints {
  // Decoded code points, one per element. The sequence length comes from the lead byte alone;
  // continuation bytes are not checked.
  std::vector<char32_t> cp;
  std::vector<size_t> off;  // byte offset of each code point, plus the end
  std::string_view text;

  // A lead byte below 0x80 is one byte, below 0xE0 two, below 0xF0 three, else four. For example,
  // C3 A9 gives n = 2 and v = (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
  explicit CodePoints(std::string_view s) : text(s) {
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // A sequence cut short by the end of the text shrinks to the bytes that are left, so no
      // offset passes s.size().
      if (i + n > s.size()) n = s.size() - i;
      char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      off.push_back(i);
      cp.push_back(v);
      i += n;
    }
    // The extra end offset lets sub(from, size()) reach the end of the text.
    off.push_back(s.size());
  }
  size_t size() const { return cp.size(); }
  // Takes code point indices, from inclusive and to exclusive, and returns the bytes between them.
  std::string sub(size_t from, size_t to) const { return std::string(text.substr(off[from], off[to] - off[from])); }
};

// Decodes at most the first four bytes, which is enough for one code point; an empty string gives
// 0.
char32_t first_code_point(std::string_view s) {
  CodePoints c(s.substr(0, std::min<size_t>(s.size(), 4)));
  return c.size() ? c.cp[0] : 0;
}

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Identifier letters. Outside ASCII this takes letters broadly and leaves out punctuation,
// symbols and pictographs, which is close enough to ID_Start/ID_Continue for patterns.
bool is_name_code_point(char32_t c, bool first) {
  // first is true for the first code point of a name; there, digits and 0x200C/0x200D are refused,
  // and 0xFE00–0xFE0F may continue a name but not start one.
  if (ascii_alpha(c) || c == '$' || c == '_') return true;
  if (!first && (ascii_digit(c) || c == 0x200C || c == 0x200D)) return true;
  if (c < 0x80) return false;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;
  if (c >= 0x2190 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;
  if (c >= 0xFE00 && c <= 0xFE0F) return !first;
  if (c >= 0xFFF0) return false;
  return true;
}

// ---- tokenizer ----

enum class Tok { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// One lexical unit. For Name, Regexp and EscapedChar, value leaves out the ':', the enclosing
// parentheses or the backslash.
struct Token {
  Tok type;
  size_t index;  // code point index in the input
  std::string value;
};

// In strict mode the first error is kept and ends the loop, so the whole call fails. Otherwise
// each error becomes an InvalidChar token and scanning goes on after it. Either successful result
// ends with an End token whose index is the code point count.
Result<std::vector<Token>> tokenize(std::string_view input, bool strict) {
  CodePoints in(input);
  const size_t n = in.size();
  std::vector<Token> tokens;
  size_t i = 0;
  // add records the token at the current i, then moves i to next. value_pos and value_len pick a
  // slice that can differ from the consumed span: an escape consumes two code points but keeps
  // only the second.
  auto add = [&](Tok type, size_t next, size_t value_pos, size_t value_len) {
    tokens.push_back({type, i, in.sub(value_pos, value_pos + value_len)});
    i = next;
  };
  auto add_default = [&](Tok type, size_t next) { add(type, next, i, next - i); };
  std::string error;
  // In lenient mode value_pos..next is the text kept. A trailing backslash keeps the backslash,
  // and a bad ':' or '(' keeps just that one character, with scanning resuming right after it.
  auto tokenizing_error = [&](size_t next, size_t value_pos, const char* why) {
    if (strict) {
      if (error.empty()) error = why;
      return;
    }
    add(Tok::InvalidChar, next, value_pos, next - value_pos);
  };
  while (i < n && error.empty()) {
    const char32_t c = in.cp[i];
    if (c == '*') {
      add_default(Tok::Asterisk, i + 1);
    } else if (c == '+' || c == '?') {
      add_default(Tok::OtherModifier, i + 1);
    } else if (c == '\\') {
      if (i == n - 1) tokenizing_error(i + 1, i, "a trailing backslash");
      else add(Tok::EscapedChar, i + 2, i + 1, 1);
    } else if (c == '{') {
      add_default(Tok::Open, i + 1);
    } else if (c == '}') {
      add_default(Tok::Close, i + 1);
    } else if (c == ':') {
      // A name runs over the longest stretch of name code points, so ":id/x" gives Name "id" and
      // then Char '/'.
      size_t pos = i + 1;
      const size_t start = pos;
      while (pos < n && is_name_code_point(in.cp[pos], pos == start)) ++pos;
      if (pos <= start) tokenizing_error(start, i, "a missing name after ':'");
      else add(Tok::Name, pos, start, pos - start);
    } else if (c == '(') {
      // Scans to the matching ')' while counting nesting; rp ends one past it. For "(\d+)", rp
      // stops at 5, so the value "\d+" has length 5 - 1 - 1 = 3.
      size_t depth = 1, rp = i + 1;
      const size_t start = rp;
      bool bad = false;
      const char* why = "a bad regular expression group";
      while (rp < n) {
        const char32_t r = in.cp[rp];
        // Non-ASCII anywhere is refused, and so is '?' right after the opening parenthesis.
        if (r >= 0x80 || (rp == start && r == '?')) {
          bad = true;
          break;
        }
        if (r == '\\') {
          // An escape needs an ASCII character after it. The pair is skipped, so an escaped
          // parenthesis does not change depth.
          if (rp == n - 1 || in.cp[rp + 1] >= 0x80) {
            bad = true;
            break;
          }
          rp += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++rp;
            break;
          }
        } else if (r == '(') {
          ++depth;
          // A nested group must start with '?'; a plain '(' inside the expression is refused.
          if (rp == n - 1 || in.cp[rp + 1] != '?') {
            bad = true;
            why = "a capturing group inside a regular expression";
            break;
          }
        }
        ++rp;
      }
      if (bad) {
        tokenizing_error(start, i, why);
      } else if (depth != 0) {
        tokenizing_error(start, i, "an unclosed regular expression group");
      } else if (rp - start - 1 == 0) {
        tokenizing_error(start, i, "an empty regular expression group");
      } else {
        add(Tok::Regexp, rp, start, rp - start - 1);
      }
    } else {
      add_default(Tok::Char, i + 1);
    }
  }
  // Strict errors surface here, carrying the first reason found.
  if (!error.empty()) return fail("invalid URL pattern: " + error);
  add(Tok::End, i, i, 0);
  return tokens;
}

// ---- parts ----

enum class PartType { Fixed, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// One piece of a compiled component: either fixed text, or a matching unit whose prefix and suffix
// texts belong to the unit and drop out with it when the modifier allows zero occurrences.
struct Part {
  PartType type = PartType::Fixed;
  std::string value;  // the text of a fixed part, the expression of a regexp part
  Modifier modifier = Modifier::None;
  // name is the ':' name, or a decimal counter for unnamed units; Fixed parts leave it empty.
  std::string name, prefix, suffix;
  std::shared_ptr<std::regex> re;  // regexp parts only
};

// Per-component settings. delimiter bounds a segment wildcard, and prefix is the one character a
// unit may take in front of it as its own prefix.
struct Options {
  std::string delimiter;  // "", "." or "/"
  std::string prefix;     // "" or "/"
};

// Hostname segments stop at '.' and pathname segments at '/'. Only pathname lets a leading '/'
// join a unit; other components use neither setting.
const Options kDefaultOptions{"", ""};
const Options kHostnameOptions{".", ""};
const Options kPathnameOptions{"/", "/"};

constexpr std::string_view kFullWildcard = ".*";

// ECMAScript (with the "u" flag patterns use) refuses a quantifier with nothing to repeat,
// as in "a**", "(*)" or "^+"; std::regex takes them and then backtracks without end.
bool quantifier_without_atom(std::string_view re) {
  enum { None, Atom, Quantified, Lazy } last = None;
  for (size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    // An escape and a bracket class each count as one atom. The loops skip the escaped byte, so
    // "\]" does not close the class.
    if (c == '\\') {
      ++i;
      last = Atom;
    } else if (c == '[') {
      for (++i; i < re.size() && re[i] != ']'; ++i)
        if (re[i] == '\\') ++i;
      last = Atom;
    } else if (c == '(') {
      if (i + 1 < re.size() && re[i + 1] == '?') {  // (?: (?= (?! (?<= (?<!
        i += 2;
        if (i < re.size() && re[i] == '<') ++i;
      }
      // Group openers, alternation and anchors leave nothing to quantify, so a '*' right after
      // them is refused.
      last = None;
    } else if (c == '|' || c == '^' || c == '$') {
      last = None;
    } else if (c == '*' || c == '+' || (c == '{' && re.find('}', i) != std::string_view::npos &&
                                         re.substr(i + 1, re.find('}', i) - i - 1).find_first_not_of("0123456789,") ==
                                             std::string_view::npos)) {
      // '{' counts as a quantifier only when a later '}' closes a run of digits and commas, as in
      // "a{2,3}"; i then jumps to that '}'.
      if (last != Atom) return true;
      if (c == '{') i = re.find('}', i);
      last = Quantified;
    } else if (c == '?') {
      // A '?' after an atom is a quantifier and after a quantifier makes it lazy. After nothing,
      // or after a lazy quantifier, it is refused.
      if (last == None || last == Lazy) return true;
      last = last == Quantified ? Lazy : Quantified;
    } else {
      last = Atom;
    }
  }
  return false;
}

// Backslash-escapes each byte that is special in an ECMAScript pattern, '/' included, so the text
// matches itself literally.
std::string escape_regexp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Escapes the characters the pattern tokenizer treats as syntax, so pattern_string output
// tokenizes back to the same fixed text.
std::string escape_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Pathname gives "[^\/]+?", hostname "[^\.]+?", and no delimiter gives "[^]+?". A regexp group
// with exactly this text is classified as a segment wildcard.
std::string segment_wildcard_regexp(const Options& o) { return "[^" + escape_regexp(o.delimiter) + "]+?"; }

using Encoder = std::function<Result<std::string>(std::string_view)>;

// Turns a strict token list into Parts. Adjacent fixed text gathers in pending_ and is encoded as
// one Fixed part when a unit starts or the input ends. encode_ is the component's canonicaliser,
// applied to fixed text, prefixes and suffixes. options_ is held by reference, so the Options
// passed in must outlive the parser.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const Options& options, Encoder encode)
      : tokens_(std::move(tokens)), options_(options), encode_(std::move(encode)),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each pass takes one of four things: an optional Char followed by a name and/or a regexp or
  // '*', a plain or escaped character, a "{...}" group, or End. Anything else is an error that
  // names the offending token.
  Result<std::vector<Part>> run() {
    while (index_ < tokens_.size()) {
      const Token* ch = consume(Tok::Char);
      const Token* name = consume(Tok::Name);
      const Token* re = consume_regexp_or_wildcard(name);
      if (name || re) {
        // A single character before a unit becomes its prefix only when it equals the option
        // prefix. In a pathname "/:id", the '/' joins the unit; in "a:id", the 'a' goes to the
        // fixed text.
        std::string prefix = ch ? ch->value : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        if (auto r = flush_pending(); !r) return tl::unexpected(r.error());
        const Token* mod = consume_modifier();
        if (auto r = add_part(prefix, name, re, "", mod); !r) return tl::unexpected(r.error());
        continue;
      }
      // A Char not followed by a unit is plain text; otherwise an escaped character is tried.
      const Token* fixed = ch ? ch : consume(Tok::EscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // Inside braces, the texts before and after the optional name/regexp become the unit's
      // prefix and suffix. For example, "{/:id.json}?" gives prefix "/" and suffix ".json".
      if (consume(Tok::Open)) {
        std::string prefix = consume_text();
        const Token* name2 = consume(Tok::Name);
        const Token* re2 = consume_regexp_or_wildcard(name2);
        std::string suffix = consume_text();
        if (!consume(Tok::Close)) return fail("invalid URL pattern: an unclosed '{' group");
        const Token* mod = consume_modifier();
        if (auto r = add_part(prefix, name2, re2, suffix, mod); !r) return tl::unexpected(r.error());
        continue;
      }
      // Nothing else matched, so the token must be End; the pending text is flushed before the
      // loop ends.
      if (auto r = flush_pending(); !r) return tl::unexpected(r.error());
      if (!consume(Tok::End)) return fail("invalid URL pattern: unexpected '" + tokens_[index_].value + "'");
    }
    return std::move(parts_);
  }

 private:
  const Token* consume(Tok type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* consume_modifier() {
    const Token* t = consume(Tok::OtherModifier);
    return t ? t : consume(Tok::Asterisk);
  }
  // '*' is a full wildcard only when no name came before it. After a name it is left for
  // consume_modifier, so ":id*" is a named unit repeated zero or more times.
  const Token* consume_regexp_or_wildcard(const Token* name) {
    const Token* t = consume(Tok::Regexp);
    if (!t && !name) t = consume(Tok::Asterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = consume(Tok::Char);
      if (!t) t = consume(Tok::EscapedChar);
      if (!t) return out;
      out += t->value;
    }
  }
  // Empty pending text makes no part, so this never adds an empty Fixed part.
  Result<void> flush_pending() {
    if (pending_.empty()) return ok();
    auto enc = encode_(pending_);
    if (!enc) return tl::unexpected(enc.error());
    pending_.clear();
    Part p;
    p.value = std::move(*enc);
    parts_.push_back(std::move(p));
    return ok();
  }
  Result<void> add_part(const std::string& prefix, const Token* name, const Token* re, const std::string& suffix,
                        const Token* mod) {
    Modifier m = Modifier::None;
    if (mod) m = mod->value == "?" ? Modifier::Optional : mod->value == "*" ? Modifier::ZeroOrMore : Modifier::OneOrMore;
    // A group with neither name nor regexp and no modifier is plain text, as in "{abc}", and joins
    // pending_. With a modifier it becomes its own Fixed part, like "{s}?"; an empty one, like
    // "{}?", is dropped.
    if (!name && !re && m == Modifier::None) {
      pending_ += prefix;
      return ok();
    }
    if (auto r = flush_pending(); !r) return r;
    if (!name && !re) {
      if (prefix.empty()) return ok();
      auto enc = encode_(prefix);
      if (!enc) return tl::unexpected(enc.error());
      Part p;
      p.value = std::move(*enc);
      p.modifier = m;
      parts_.push_back(std::move(p));
      return ok();
    }
    // A unit without a regexp is a segment wildcard, '*' is a full wildcard, and otherwise the
    // group's text is used. A regexp equal to either wildcard's text is stored as that wildcard
    // with an empty value.
    std::string value;
    if (!re) value = segment_wildcard_;
    else if (re->type == Tok::Asterisk) value = kFullWildcard;
    else value = re->value;
    Part p;
    p.type = PartType::Regexp;
    if (value == segment_wildcard_) {
      p.type = PartType::SegmentWildcard;
      value.clear();
    } else if (value == kFullWildcard) {
      p.type = PartType::FullWildcard;
      value.clear();
    }
    if (name) {
      p.name = name->value;
    } else {
      // Unnamed units are numbered "0", "1", ... in order; pattern_string relies on the leading
      // digit to tell them from custom names.
      p.name = std::to_string(next_numeric_name_++);
    }
    // Names must be unique among units, so "/:a/:a" fails.
    for (const auto& q : parts_)
      if (q.type != PartType::Fixed && q.name == p.name) return fail("invalid URL pattern: duplicate name " + p.name);
    auto ep = encode_(prefix);
    if (!ep) return tl::unexpected(ep.error());
    auto es = encode_(suffix);
    if (!es) return tl::unexpected(es.error());
    p.prefix = std::move(*ep);
    p.suffix = std::move(*es);
    p.value = std::move(value);
    p.modifier = m;
    // Only true regexps are compiled. The quantifier check runs first because std::regex accepts
    // forms that ECMAScript refuses.
    if (p.type == PartType::Regexp) {
      if (quantifier_without_atom(p.value)) return fail("invalid URL pattern: bad regular expression " + p.value);
      try {
        p.re = std::make_shared<std::regex>(p.value, std::regex::ECMAScript);
      } catch (const std::regex_error&) {
        return fail("invalid URL pattern: bad regular expression " + p.value);
      }
    }
    parts_.push_back(std::move(p));
    return ok();
  }

  std::vector<Token> tokens_;
  const Options& options_;
  Encoder encode_;
  // Compared against regexp group texts, to spot the segment wildcard written out as a regexp.
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  size_t index_ = 0;
  // Counter for unnamed units, shared across the whole component.
  int next_numeric_name_ = 0;
};

std::string modifier_text(Modifier m) {
  switch (m) {
    case Modifier::Optional: return "?";
    case Modifier::ZeroOrMore: return "*";
    case Modifier::OneOrMore: return "+";
    default: return "";
  }
}

// Rebuilds pattern text from parts so that equal patterns print the same. Braces are added only
// where the plain form would tokenize back differently.
std::string pattern_string(const std::vector<Part>& parts, const Options& o) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* prev = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::Fixed) {
      if (part.modifier == Modifier::None) {
        out += escape_pattern(part.value);
      } else {
        out += "{" + escape_pattern(part.value) + "}" + modifier_text(part.modifier);
      }
      continue;
    }
    // Unnamed units have digit-led names; custom names are printed as ":name".
    const bool custom_name = !ascii_digit(static_cast<unsigned char>(part.name[0]));
    // Braces are needed for any suffix, and for a prefix other than the option prefix, because
    // plain text would not attach to the unit.
    bool grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != o.prefix);
    // A bare ":name" followed directly by a name code point, or by an unnamed unit, would absorb
    // what follows. A unit :a followed by fixed "b" would print as ":ab", so it prints as "{:a}b"
    // instead.
    if (!grouping && custom_name && part.type == PartType::SegmentWildcard && part.modifier == Modifier::None && next &&
        next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::Fixed) {
        grouping = !next->value.empty() && is_name_code_point(first_code_point(next->value), false);
      } else {
        grouping = ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // A unit with no prefix, after fixed text ending in the prefix character, would take that
    // character as its prefix when reparsed. So Fixed "/" followed by :id prints as "/{:id}".
    if (!grouping && part.prefix.empty() && prev && prev->type == PartType::Fixed && !prev->value.empty() &&
        !o.prefix.empty() && prev->value.back() == o.prefix[0])
      grouping = true;
    if (grouping) out += "{";
    out += escape_pattern(part.prefix);
    if (custom_name) out += ":" + part.name;
    if (part.type == PartType::Regexp) {
      out += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      out += "(" + segment_wildcard_regexp(o) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard prints as "*". The exception is after a bare unit with no
      // modifier, where '*' would read as that unit's modifier, so "(.*)" is written instead.
      if (!custom_name && (!prev || prev->type == PartType::Fixed || prev->modifier != Modifier::None || grouping ||
                           !part.prefix.empty()))
        out += "*";
      else
        out += "(" + std::string(kFullWildcard) + ")";
    }
    // A suffix starting with a name code point gets a backslash first, so it is not read as more
    // of the name.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_name_code_point(first_code_point(part.suffix), false))
      out += "\\";
    out += escape_pattern(part.suffix);
    if (grouping) out += "}";
    out += modifier_text(part.modifier);
  }
  return out;
}

// ---- matching ----

// Backtracking over the parts, remembering (part, position) pairs that failed, so the cost
// stays polynomial in the length of the text.
class Matcher {
 public:
  // delim_ is the delimiter's first byte, or -1 when there is none. Positions are byte offsets
  // into s_, and parts_ and s_ are referenced, not owned.
  Matcher(const std::vector<Part>& parts, const Options& o, std::string_view s)
      : parts_(parts), delim_(o.delimiter.empty() ? -1 : static_cast<unsigned char>(o.delimiter[0])), s_(s) {}

  bool run() { return from(0, 0); }

 private:
  // Returns whether the parts from pi on match all of s_ from pos on.
  bool from(size_t pi, size_t pos) {
    if (pi == parts_.size()) return pos == s_.size();
    const Part& p = parts_[pi];
    if (pi + 1 == parts_.size() && p.type == PartType::FullWildcard && p.prefix.empty() && p.suffix.empty())
      return true;  // a trailing "*" takes whatever is left
    // failed_ is a flat table of (part, position) pairs known to fail, allocated on first use. For
    // example, 3 parts over a 10-byte text give 33 entries, with key pi * 11 + pos.
    size_t key = pi * (s_.size() + 1) + pos;
    if (failed_.empty()) failed_.assign(parts_.size() * (s_.size() + 1), false);
    if (failed_[key]) return false;
    bool found = false;
    // Both wildcards try ends shortest first. A segment wildcard takes at least one byte and stops
    // before the delimiter.
    if (p.modifier == Modifier::None && p.prefix.empty() && p.suffix.empty() && p.type != PartType::Regexp) {
      // The usual parts, walked without building a list of ends.
      if (p.type == PartType::Fixed) {
        found = literal_at(pos, p.value) && from(pi + 1, pos + p.value.size());
      } else if (p.type == PartType::FullWildcard) {
        for (size_t e = pos; e <= s_.size() && !found; ++e) found = from(pi + 1, e);
      } else {
        for (size_t k = pos; k < s_.size() && !found; ++k) {
          if (delim_ >= 0 && static_cast<unsigned char>(s_[k]) == delim_) break;
          found = from(pi + 1, k + 1);
        }
      }
    } else {
      // Parts with a modifier, prefix, suffix or regexp list their possible ends first; each end
      // is then tried in the listed order.
      std::vector<size_t> ends;
      part_ends(p, pos, ends);
      for (size_t e : ends)
        if ((found = from(pi + 1, e))) break;
    }
    // Only failures are remembered; a success returns straight up the recursion.
    if (!found) failed_[key] = true;
    return found;
  }

  bool literal_at(size_t pos, std::string_view lit) const {
    return pos + lit.size() <= s_.size() && s_.compare(pos, lit.size(), lit) == 0;
  }

  // Ends of one occurrence of the part's value (without prefix and suffix) starting at pos.
  void value_ends(const Part& p, size_t pos, std::vector<size_t>& out) const {
    switch (p.type) {
      case PartType::Fixed:
        if (literal_at(pos, p.value)) out.push_back(pos + p.value.size());
        break;
      case PartType::SegmentWildcard:
        for (size_t k = pos; k < s_.size(); ++k) {
          if (delim_ >= 0 && static_cast<unsigned char>(s_[k]) == delim_) break;
          out.push_back(k + 1);
        }
        break;
      case PartType::FullWildcard:
        for (size_t k = pos; k <= s_.size(); ++k) out.push_back(k);
        break;
      case PartType::Regexp:
        // Each candidate end is tested with regex_match, which requires the whole slice to match.
        for (size_t k = pos; k <= s_.size(); ++k)
          if (std::regex_match(s_.begin() + pos, s_.begin() + k, *p.re)) out.push_back(k);
        break;
    }
  }

  // Ends of prefix + value starting at pos (one repetition unit).
  void unit_ends(const Part& p, size_t pos, std::string_view lead, std::vector<size_t>& out) const {
    if (!literal_at(pos, lead)) return;
    value_ends(p, pos + lead.size(), out);
  }

  // Collects distinct end positions for the whole part, prefix and suffix included.
  void part_ends(const Part& p, size_t pos, std::vector<size_t>& out) const {
    const std::string& pre = p.prefix;
    const std::string& suf = p.suffix;
    std::vector<bool> seen(s_.size() + 1, false);
    auto push = [&](size_t e) {
      if (!seen[e]) {
        seen[e] = true;
        out.push_back(e);
      }
    };
    // With Optional or ZeroOrMore, the empty match at pos comes first and skips prefix and suffix
    // too.
    if (p.modifier == Modifier::Optional || p.modifier == Modifier::ZeroOrMore) push(pos);
    if (p.modifier == Modifier::None || p.modifier == Modifier::Optional) {
      std::vector<size_t> ends;
      unit_ends(p, pos, pre, ends);
      for (size_t e : ends)
        if (literal_at(e, suf)) push(e + suf.size());
      return;
    }
    // One or more: prefix value (suffix prefix value)* suffix; without prefix and suffix,
    // simply value+.
    std::vector<bool> reached(s_.size() + 1, false);
    std::vector<size_t> frontier;
    unit_ends(p, pos, pre, frontier);
    // Repeats are separated by suffix then prefix. For a pathname "/:seg+" over "/a/b": the first
    // unit "/a" reaches 2, giving end 2; then "/b" from 2 reaches 4, giving end 4.
    std::string between = suf + pre;
    while (!frontier.empty()) {
      size_t r = frontier.back();
      frontier.pop_back();
      // reached lets each position be expanded once, so a repeat costs at most one visit per
      // position.
      if (reached[r]) continue;
      reached[r] = true;
      if (literal_at(r, suf)) push(r + suf.size());
      unit_ends(p, r, between, frontier);
    }
  }

  const std::vector<Part>& parts_;
  int delim_;
  std::string_view s_;
  std::vector<bool> failed_;
};

// ---- canonicalisation of fixed text ----

Result<std::string> canon_protocol(std::string_view v) {
  // Empty prefix and suffix texts pass through as empty. Otherwise the first character must be a
  // letter, later ones letters, digits, '+', '-' or '.', and all are lower-cased.
  if (v.empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool okc = ascii_alpha(static_cast<unsigned char>(c)) ||
               (i > 0 && (ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!okc) return fail("invalid URL pattern: bad protocol " + std::string(v));
    out += ascii_lower(c);
  }
  return out;
}

Result<std::string> canon_userinfo(std::string_view v) {
  std::string out;
  percent_encode_append(out, v, EncodeSet::Userinfo);
  return out;
}

Result<std::string> canon_hostname(std::string_view v) {
  if (v.empty()) return std::string();
  // As the URL parser's host state reads it: the host ends where a path, query or fragment
  // would begin.
  v = v.substr(0, v.find_first_of("/?#\\"));
  // For example, "example.com/x" is cut to "example.com" before host parsing; a host parse failure
  // fails the pattern.
  auto h = url_host_parse(v, false);
  if (!h) return fail("invalid URL pattern: bad hostname " + std::string(v));
  return h;
}

// Hostnames given as IPv6 patterns skip host parsing. Only hex digits, brackets and colons pass,
// and letters are lower-cased.
Result<std::string> canon_ipv6_hostname(std::string_view v) {
  std::string out;
  for (char c : v) {
    bool hex = ascii_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return fail("invalid URL pattern: bad IPv6 hostname");
    out += ascii_lower(c);
  }
  return out;
}

// Accepts digits only, checked against 65535 after each digit so the running value stays small.
// The result is renumbered, so "080" gives "80".
Result<std::string> canon_port(std::string_view v) {
  if (v.empty()) return std::string();
  unsigned long port = 0;
  for (char c : v) {
    if (!ascii_digit(static_cast<unsigned char>(c))) return fail("invalid URL pattern: bad port " + std::string(v));
    port = port * 10 + (c - '0');
    if (port > 65535) return fail("invalid URL pattern: port out of range");
  }
  return std::to_string(port);
}

Result<std::string> canon_pathname(std::string_view v) {
  if (v.empty()) return std::string();
  const bool leading_slash = v[0] == '/';
  std::string modified = leading_slash ? std::string(v) : "/-" + std::string(v);
  // The path is parsed on its own: '?' and '#' and spaces are path characters here.
  std::string text = "https://dummy.invalid";
  for (char c : modified) {
    unsigned char b = static_cast<unsigned char>(c);
    // Tab, newline and carriage return are dropped; other bytes up to space, plus '?' and '#', are
    // percent-encoded so they stay in the path.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (b <= 0x20 || c == '?' || c == '#') percent_encode_append(text, std::string_view(&c, 1), EncodeSet::Component);
    else text += c;
  }
  auto u = url_parse(text);
  if (!u) return fail("invalid URL pattern: bad pathname " + std::string(v));
  // For example, "x/.." becomes "/-x/..", whose ".." removes "-x" and leaves "/", which fails the
  // check below.
  std::string path = u->pathname();
  if (leading_slash) return path;
  // A ".." segment in a part without its own leading slash can remove the "/-" put in front.
  if (!path.starts_with("/-")) return fail("invalid URL pattern: bad pathname " + std::string(v));
  return path.substr(2);
}

// Non-special schemes keep the path as one opaque text, encoded with the C0 control set.
Result<std::string> canon_opaque_pathname(std::string_view v) {
  std::string out;
  percent_encode_append(out, v, EncodeSet::C0Control);
  return out;
}

Result<std::string> canon_search(std::string_view v) {
  std::string out;
  percent_encode_append(out, v, EncodeSet::SpecialQuery);
  return out;
}

Result<std::string> canon_hash(std::string_view v) {
  std::string out;
  percent_encode_append(out, v, EncodeSet::Fragment);
  return out;
}

// ---- constructor string ----

struct Init {
  // One slot per component; an absent slot means the constructor string did not give that
  // component.
  std::array<std::optional<std::string>, UrlPattern::kComponents> c;
};

// Splits a constructor string into component texts by walking lenient tokens with a state machine.
// component_start_ marks the first token of the current component; rewind() returns there so the
// same tokens are read again in a new state. change_state() stores the text from component_start_
// up to the current token. Setting increment_ to 0 stops the loop stepping past the token a state
// change lands on.
class ConstructorParser {
 public:
  enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

  explicit ConstructorParser(std::string_view input) : input_(input), cps_(input) {}

  Result<Init> run() {
    auto toks = tokenize(input_, false);
    if (!toks) return tl::unexpected(toks.error());
    tokens_ = std::move(*toks);
    while (index_ < tokens_.size()) {
      increment_ = 1;
      // At End with no protocol seen, the input is read again from the start as a pathname, search
      // or hash, chosen by its first character.
      if (tokens_[index_].type == Tok::End) {
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) change_state(State::Hash, 1);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else change_state(State::Pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set(State::Hostname);
          index_ += increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside "{...}" are skipped, so separators in a group do not split components; the
      // closing '}' still reaches the switch.
      if (tokens_[index_].type == Tok::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == Tok::Close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          if (is_char(index_, ":")) rewind_and_set(State::Protocol);
          break;
        case State::Protocol:
          if (is_char(index_, ":")) {
            if (auto r = compute_special(); !r) return tl::unexpected(r.error());
            State next = State::Pathname;
            size_t skip = 1;
            // "//" after the ':' opens an authority. A special scheme opens one even without it,
            // as in "https:a.com".
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = State::Authority;
              skip = 3;
            } else if (special_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          if (is_char(index_, "@")) rewind_and_set(State::Username);
          else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) rewind_and_set(State::Hostname);
          break;
        case State::Username:
          if (is_char(index_, ":")) change_state(State::Password, 1);
          else if (is_char(index_, "@")) change_state(State::Hostname, 1);
          break;
        case State::Password:
          if (is_char(index_, "@")) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Brackets are counted so the colons of an IPv6 address are not taken as the port
          // separator.
          if (is_char(index_, "[")) ++bracket_depth_;
          else if (is_char(index_, "]")) --bracket_depth_;
          else if (is_char(index_, ":") && bracket_depth_ == 0) change_state(State::Port, 1);
          else if (is_char(index_, "/")) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Port:
          if (is_char(index_, "/")) change_state(State::Pathname, 0);
          else if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Pathname:
          if (is_search_prefix()) change_state(State::Search, 1);
          else if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      index_ += increment_;
    }
    // A given hostname with no port means the empty port rather than any port.
    if (init_.c[UrlPattern::Hostname] && !init_.c[UrlPattern::Port]) init_.c[UrlPattern::Port] = "";
    return init_;
  }

 private:
  static int component_of(State s) {
    switch (s) {
      case State::Protocol: return UrlPattern::Protocol;
      case State::Username: return UrlPattern::Username;
      case State::Password: return UrlPattern::Password;
      case State::Hostname: return UrlPattern::Hostname;
      case State::Port: return UrlPattern::Port;
      case State::Pathname: return UrlPattern::Pathname;
      case State::Search: return UrlPattern::Search;
      case State::Hash: return UrlPattern::Hash;
      default: return -1;
    }
  }

  // Indices past the end read the final End token, so lookahead such as index_ + 2 needs no bounds
  // check.
  const Token& safe(size_t i) const { return i < tokens_.size() ? tokens_[i] : tokens_.back(); }
  bool is_char(size_t i, std::string_view v) const {
    const Token& t = safe(i);
    return t.value == v && (t.type == Tok::Char || t.type == Tok::EscapedChar || t.type == Tok::InvalidChar);
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }
  // '?' may be tokenized as a modifier. It counts as a search prefix unless it follows a name,
  // regexp, group close or '*' that it could modify, so "/a?b" splits but "/:id?" does not.
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    Tok prev = safe(index_ - 1).type;
    return !(prev == Tok::Name || prev == Tok::Regexp || prev == Tok::Close || prev == Tok::Asterisk);
  }
  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }
  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }
  std::string component_string() const {
    // Token indices are code point indices, mapped back to bytes through cps_.
    size_t end = tokens_[index_].index;
    size_t start = safe(component_start_).index;
    return cps_.sub(start, end);
  }
  void set_if_absent(int c, std::string v) {
    if (!init_.c[c]) init_.c[c] = std::move(v);
  }
  // Stores the finished component, then fills in as empty the components the jump passes over;
  // these become empty patterns rather than "*" in build().
  void change_state(State next, size_t skip) {
    if (state_ != State::Init && state_ != State::Authority && state_ != State::Done)
      init_.c[component_of(state_)] = component_string();
    if (state_ != State::Init && next != State::Done) {
      const bool before_host = state_ == State::Protocol || state_ == State::Authority || state_ == State::Username ||
                               state_ == State::Password;
      const bool before_path = before_host || state_ == State::Hostname || state_ == State::Port;
      const bool before_search = before_path || state_ == State::Pathname;
      if (before_host && (next == State::Port || next == State::Pathname || next == State::Search || next == State::Hash))
        set_if_absent(UrlPattern::Hostname, "");
      if (before_path && (next == State::Search || next == State::Hash))
        set_if_absent(UrlPattern::Pathname, special_ ? "/" : "");
      if (before_search && next == State::Hash) set_if_absent(UrlPattern::Search, "");
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }
  Result<void> compute_special();

  std::string_view input_;
  CodePoints cps_;
  std::vector<Token> tokens_;
  Init init_;
  size_t component_start_ = 0, index_ = 0, increment_ = 1;
  int group_depth_ = 0, bracket_depth_ = 0;
  bool special_ = false;
  State state_ = State::Init;
};

}  // namespace

// A compiled component: its parts, the options they were built with, and the normalised pattern
// text.
struct UrlPattern::Compiled {
  std::vector<Part> parts;
  Options options;
  std::string pattern;

  // A lone "*" matches anything, and a single plain fixed text is compared directly. No parts at
  // all match only the empty text.
  bool match(std::string_view s) const {
    // The common grant components: "*" and one fixed text.
    if (parts.size() == 1 && parts[0].prefix.empty() && parts[0].suffix.empty()) {
      const Part& p = parts[0];
      if (p.type == PartType::FullWildcard) return true;
      if (p.type == PartType::Fixed && p.modifier == Modifier::None) return s == p.value;
    }
    if (parts.empty()) return s.empty();
    return Matcher(parts, options, s).run();
  }
};

namespace {

// Pattern texts are tokenized strictly, so a malformed component fails here instead of becoming
// InvalidChar tokens.
Result<UrlPattern::Compiled> compile(std::string_view input, const Encoder& encode, const Options& o) {
  auto toks = tokenize(input, true);
  if (!toks) return tl::unexpected(toks.error());
  auto parts = PatternParser(std::move(*toks), o, encode).run();
  if (!parts) return tl::unexpected(parts.error());
  UrlPattern::Compiled c;
  c.parts = std::move(*parts);
  c.options = o;
  c.pattern = pattern_string(c.parts, o);
  return c;
}

// Tests the protocol pattern against each special scheme name, so "http{s}?" or "*" counts as
// special.
bool matches_special_scheme(const UrlPattern::Compiled& protocol) {
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"})
    if (protocol.match(s)) return true;
  return false;
}

// Compiles the protocol text read so far; an invalid protocol pattern fails the whole constructor
// parse.
Result<void> ConstructorParser::compute_special() {
  auto c = compile(component_string(), canon_protocol, kDefaultOptions);
  if (!c) return tl::unexpected(c.error());
  special_ = matches_special_scheme(*c);
  return ok();
}

// A hostname pattern that opens with '[', possibly inside a group or escaped, is treated as IPv6.
bool is_ipv6_pattern(std::string_view h) {
  if (h.size() < 2) return false;
  return h[0] == '[' || (h[0] == '{' && h[1] == '[') || (h[0] == '\\' && h[1] == '[');
}

}  // namespace

Result<UrlPattern> UrlPattern::build(std::string_view text, bool grant_rules) {
  auto init = ConstructorParser(text).run();
  if (!init) return tl::unexpected(init.error());
  auto& c = init->c;
  // Without a protocol there is nothing to resolve against, so the pattern is refused.
  if (!c[UrlPattern::Protocol]) return fail("invalid URL pattern: no protocol and no base URL");
  // The component texts as given, with the separators the standard strips.
  if (c[UrlPattern::Protocol]->ends_with(':')) c[UrlPattern::Protocol]->pop_back();
  if (c[UrlPattern::Search] && c[UrlPattern::Search]->starts_with('?')) c[UrlPattern::Search]->erase(0, 1);
  if (c[UrlPattern::Hash] && c[UrlPattern::Hash]->starts_with('#')) c[UrlPattern::Hash]->erase(0, 1);
  // grant_rules widens absent or empty search and hash, and a pathname that is absent, empty or
  // "/", to "*". After that, any component still absent becomes "*".
  if (grant_rules) {
    for (int k : {UrlPattern::Search, UrlPattern::Hash})
      if (!c[k] || c[k]->empty()) c[k] = "*";
    auto& path = c[UrlPattern::Pathname];
    if (!path || path->empty() || *path == "/") path = "*";
  }
  for (auto& v : c)
    if (!v) v = "*";
  if (auto def = default_port(*c[UrlPattern::Protocol]); def && *c[UrlPattern::Port] == std::to_string(*def))
    c[UrlPattern::Port] = "";

  // Components are compiled in order, stopping at the first error. Protocol goes first because the
  // pathname's canonicaliser depends on whether it matches a special scheme.
  auto comps = std::make_shared<std::array<UrlPattern::Compiled, UrlPattern::kComponents>>();
  auto put = [&](int k, const Encoder& enc, const Options& o) -> Result<void> {
    auto r = compile(*c[k], enc, o);
    if (!r) return tl::unexpected(r.error());
    (*comps)[k] = std::move(*r);
    return ok();
  };
  Result<void> r = put(UrlPattern::Protocol, canon_protocol, kDefaultOptions);
  if (r) r = put(UrlPattern::Username, canon_userinfo, kDefaultOptions);
  if (r) r = put(UrlPattern::Password, canon_userinfo, kDefaultOptions);
  if (r)
    r = put(UrlPattern::Hostname, is_ipv6_pattern(*c[UrlPattern::Hostname]) ? Encoder(canon_ipv6_hostname)
                                                                             : Encoder(canon_hostname),
            kHostnameOptions);
  if (r) r = put(UrlPattern::Port, canon_port, kDefaultOptions);
  if (r) {
    if (matches_special_scheme((*comps)[UrlPattern::Protocol]))
      r = put(UrlPattern::Pathname, canon_pathname, kPathnameOptions);
    else
      r = put(UrlPattern::Pathname, canon_opaque_pathname, kDefaultOptions);
  }
  if (r) r = put(UrlPattern::Search, canon_search, kDefaultOptions);
  if (r) r = put(UrlPattern::Hash, canon_hash, kDefaultOptions);
  if (!r) return tl::unexpected(r.error());

  UrlPattern p;
  p.text_ = std::string(text);
  p.components_ = std::move(comps);
  return p;
}

Result<UrlPattern> UrlPattern::parse(std::string_view constructor_string) { return build(constructor_string, false); }

Result<UrlPattern> UrlPattern::parse_grant(std::string_view text) { return build(text, true); }

const std::string& UrlPattern::component(Component c) const { return (*components_)[c].pattern; }

// A string that does not parse as a URL matches nothing.
bool UrlPattern::test(std::string_view url) const {
  auto u = url_parse(url);
  return u && test(*u);
}

// Each component is compared with the URL's raw text: the scheme without ':', and query and
// fragment without '?' or '#', with an absent one read as empty. Matching stops at the first
// component that fails.
bool UrlPattern::test(const Url& u) const {
  const auto& c = *components_;
  return c[Protocol].match(u.scheme()) && c[Username].match(u.username()) && c[Password].match(u.password()) &&
         c[Hostname].match(u.hostname()) && c[Port].match(u.port()) && c[Pathname].match(u.pathname()) &&
         c[Search].match(u.query() ? std::string_view(*u.query()) : std::string_view()) &&
         c[Hash].match(u.fragment() ? std::string_view(*u.fragment()) : std::string_view());
}

}  // namespace tarvel::support
