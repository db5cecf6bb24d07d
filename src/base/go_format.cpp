/*
 * Builds the text in one template that walks a std::map, whose own order sorts the keys, and lets
 * the overloads of appendValue write a plain string or a list.
 */
#include "base/go_format.hpp"

namespace base {
namespace {

void appendValue(std::string& out, const std::string& v) { out += v; }

// The list {"a b", ""} gives "[a b ]": an empty item still brings its separator.
void appendValue(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  out += ']';
}

template <class Map>
std::string formatMap(const Map& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    appendValue(out, value);
  }
  out += ']';
  return out;
}

}  // namespace

std::string formatGoMap(const std::map<std::string, std::string>& m) { return formatMap(m); }

std::string formatGoMap(const std::map<std::string, std::vector<std::string>>& m) {
  return formatMap(m);
}

std::string formatGoMapOrNull(const std::optional<std::map<std::string, std::string>>& m) {
  return m ? formatMap(*m) : "null";
}

}  // namespace base
