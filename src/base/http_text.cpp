/*
 * Classifies, trims and recases header text byte by byte, and parses media types from left to
 * right over a string view whose front is cut off as pieces are recognised. The two public
 * media-type readers share scanMediaType and differ only in the MediaTypeRules they pass and in
 * whether parameters are collected. The token rules take unsigned char, so bytes above 0x7f
 * compare as large values and fail them.
 */
#include "base/http_text.hpp"

namespace base {
namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isSpaceChar(char c) { return isOWSChar(c) || c == '\r' || c == '\n'; }

constexpr bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

using TokenRule = bool (*)(unsigned char);

// Returns the longest run of token characters at the front and moves `s` past it. With none there
// the result is empty and `s` is as before, which the callers treat as a syntax error.
std::string_view consumeToken(std::string_view& s, TokenRule tokenChar) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(static_cast<unsigned char>(s[n]))) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Where the MIME and the HTTP reading of a media type differ.
struct MediaTypeRules {
  TokenRule tokenChar;
  // Quoted values may not hold CR or LF, and parameters are collected and may not repeat.
  bool strict;
};

// A token or a quoted string ("\" escapes the next byte); `value` gets the unquoted text when
// given. False when neither.
bool consumeValue(std::string_view& s, const MediaTypeRules& rules, std::string* value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    auto token = consumeToken(s, rules.tokenChar);
    if (value) *value = token;
    return !token.empty();
  }
  // Starts behind the opening quote. `s` moves only once the closing quote is found; on failure
  // `value` may hold part of the text.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (rules.strict && (c == '\r' || c == '\n')) return false;
    // The byte after a backslash is taken as it is, so in a="open\" the last quote is escaped and
    // does not close the value.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    if (value) value->push_back(c);
  }
  return false;  // no closing quote
}

// "type[/subtype]" then any number of "; name=value", spaces and line breaks around each piece.
// `params` is filled when given.
bool scanMediaType(std::string_view value, const MediaTypeRules& rules, std::string& type,
                   std::map<std::string, std::string>* params) {
  if (params) params->clear();
  const auto semi = value.find(';');
  // Without ";" `semi` is npos and substr takes the whole value.
  const auto head = trimSpace(value.substr(0, semi));
  std::string_view rest = head;
  if (consumeToken(rest, rules.tokenChar).empty()) return false;
  if (!rest.empty()) {
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    if (consumeToken(rest, rules.tokenChar).empty() || !rest.empty()) return false;
  }
  // Set before the parameters are read, so it may be filled although the scan returns false;
  // httpMediaType then drops it.
  type = toLowerASCII(head);
  rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    rest = trimSpace(rest);
    // One trailing ";" is accepted, but ";; a=b" is not: after the first ";" is cut, the name is
    // empty.
    if (rest.empty() || rest == ";") return true;
    if (rest.front() != ';') return false;
    rest = trimSpace(rest.substr(1));
    auto name = consumeToken(rest, rules.tokenChar);
    if (name.empty()) return false;
    rest = trimSpace(rest);
    if (rest.empty() || rest.front() != '=') return false;
    rest = trimSpace(rest.substr(1));
    std::string v;
    if (!consumeValue(rest, rules, params ? &v : nullptr)) return false;
    // Names are lowered first, so "name" and "NAME" clash and emplace reports the repeat.
    if (params && !params->emplace(toLowerASCII(name), std::move(v)).second) return false;
  }
}

}  // namespace

bool isTokenChar(unsigned char c) { return isAlnum(c) || oneOf(c, "!#$%&'*+-.^_`|~"); }

bool isMIMETokenChar(unsigned char c) {
  // The two bounds shut out controls, space, DEL and bytes above ASCII.
  return c > 0x20 && c < 0x7f && !oneOf(c, "()<>@,;:\\\"/[]?=");
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  s = skipOWS(s);
  while (!s.empty() && isOWSChar(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipOWS(std::string_view s) {
  while (!s.empty() && isOWSChar(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.front())) s.remove_prefix(1);
  return trimTrailingSpace(s);
}

std::string_view trimTrailingSpace(std::string_view s) {
  while (!s.empty() && isSpaceChar(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // True only for the byte after "-", so "x_y.z" becomes "X_y.z".
    upper = c == '-';
  }
  return out;
}

bool parseMediaType(std::string_view value, std::string& type,
                    std::map<std::string, std::string>& params) {
  return scanMediaType(value, {isMIMETokenChar, true}, type, &params);
}

std::string httpMediaType(std::string_view value) {
  std::string type;
  // With no map to fill, a repeated parameter goes unnoticed.
  if (!scanMediaType(value, {isTokenChar, false}, type, nullptr)) return {};
  return type;
}

}  // namespace base
