/*
 * Turns a request target into a decoded path and a raw query, and a decoded path back into URL
 * text. splitTarget comes first, and cleaning and the ".." check then work on decoded text, so
 * dots or slashes that were escaped count like plain ones. escapePath is the way back, for a path
 * that goes into a URL again. The functions share no state.
 */
#include "httpserver/request_target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <vector>

namespace httpserver {
namespace {

// The escapes are checked before anything is decoded. When a NUL is found, `out` already holds the
// decoded text, so callers may use it only after true.
bool decodePath(std::string_view encoded, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(encoded);
  if (!pct) return false;
  out = pct->decode();
  return out.find('\0') == std::string::npos;
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  path.clear();
  rawQuery.clear();
  if (target.empty()) return false;
  std::string_view encodedPath;
  if (target.front() == '/') {
    // The query is cut off before decoding, so an escaped "?" stays in the path: "/a%3Fb?x" gives
    // "/a?b" and "x".
    auto q = target.find('?');
    encodedPath = target.substr(0, q);
    if (q != std::string_view::npos) rawQuery = std::string(target.substr(q + 1));
  } else {
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return false;
    // The parsed URI only refers to the characters of `target`, so this view outlives `uri`.
    encodedPath = uri->encoded_path();
    if (uri->has_query()) rawQuery = std::string(uri->encoded_query());
  }
  return decodePath(encodedPath, path);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> elements;
  size_t pos = 0;
  // At the last element `next` is p.size(), which moves `pos` past the end and stops the loop.
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    auto element = p.substr(pos, next - pos);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto element : elements) {
    out.push_back('/');
    out.append(element);
  }
  // A final "/" of the request is kept.
  bool directory = p.back() == '/';
  // One push serves both cases, so "/" does not become "//". "/a/.." leaves no elements and gives
  // "/", while "/a/." ends in a dot and gives "/a".
  if (out.empty() || directory) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // Where char is signed, a byte such as 0xC3 is negative and would index outside kHex.
    // Unsigned, it gives 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/$&+,;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool containsDotDot(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The end of the path closes the last element as a separator would, and testing it first keeps
    // path[i] in range.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace httpserver
