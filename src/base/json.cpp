/*
 * Parses JSON text, copies members of a JSON object into typed fields, and appends JSON text to a
 * string. The parsers return a value; JsonFields then refers to an object inside it, so that value
 * must outlive the JsonFields. Each read looks its key up through find, checks the kind, and
 * either assigns the field or passes the mismatch to setError. Reads carry on after a mismatch, so
 * a caller can read all its fields and look at error() once at the end.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <limits>

namespace base {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z move, so 'K' (75) becomes 107, while bytes outside ASCII must match exactly,
    // whatever the locale.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<boost::json::value> parseJson(std::string_view text, std::string& error) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    error = text.empty() ? "unexpected end of JSON input" : "invalid JSON: " + ec.message();
    return std::nullopt;
  }
  return v;
}

std::optional<boost::json::value> parseFirstJson(std::string_view text, std::string& error) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  (void)used;
  // A number at the very end of the text is still open, because more digits could follow; finish
  // closes it, so "12" is accepted while "{" fails.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) {
    error = text.empty() ? "EOF" : "invalid JSON: " + (ec ? ec.message() : std::string("EOF"));
    return std::nullopt;
  }
  return p.release();
}

std::string_view jsonKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

JsonFields::JsonFields(const boost::json::object& object, std::string_view record)
    : object_(object), record_(record) {}

const boost::json::value* JsonFields::find(std::string_view key) const {
  const boost::json::value* found = nullptr;
  // The loop must not stop at a match, since a later one replaces it: in {"a":1,"A":2} the key "a"
  // finds 2.
  for (const auto& member : object_) {
    if (equalsIgnoreCase(member.key(), key)) found = &member.value();
  }
  return found;
}

void JsonFields::setError(std::string_view key, std::string_view kind, std::string_view goType) {
  if (!error_.empty()) return;
  error_ = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind,
                       record_, key, goType);
}

void JsonFields::read(std::string_view key, std::string& field) {
  const auto* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return setError(key, jsonKind(*v), "string");
  field = std::string(v->get_string());
}

namespace {
// Integer value of a JSON number written without fraction or exponent; nullopt otherwise.
std::optional<std::int64_t> integerOf(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // 9223372036854775807 is the largest value that fits; one more gives nullopt instead of
    // turning negative in the cast.
    if (v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v.get_uint64());
    }
  }
  return std::nullopt;
}
}  // namespace

void JsonFields::read(std::string_view key, std::int64_t& field) {
  const auto* v = find(key);
  if (!v || v->is_null()) return;
  auto n = integerOf(*v);
  if (!n) return setError(key, jsonKind(*v), "int64");
  field = *n;
}

void JsonFields::read(std::string_view key, std::int32_t& field) {
  const auto* v = find(key);
  if (!v || v->is_null()) return;
  auto n = integerOf(*v);
  // The range is checked in 64 bits, before narrowing: 3000000000 is above 2147483647 and is
  // refused instead of wrapping. The test of n comes first because an empty optional must not be
  // dereferenced.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
      *n > std::numeric_limits<std::int32_t>::max()) {
    return setError(key, jsonKind(*v), "int32");
  }
  field = static_cast<std::int32_t>(*n);
}

void JsonFields::read(std::string_view key, double& field) {
  const auto* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_number()) return setError(key, jsonKind(*v), "float64");
  // Integers are accepted too, so 5 is stored as 5.0.
  field = v->to_number<double>();
}

void JsonFields::read(std::string_view key, std::optional<StringMap>& field) {
  const auto* v = find(key);
  if (!v) return;
  // Null has a meaning of its own here, unlike in the other overloads, where it leaves the field
  // alone.
  if (v->is_null()) {
    field.reset();
    return;
  }
  if (!v->is_object()) return setError(key, jsonKind(*v), "map[string]string");
  // A map already in the field is kept and added to: reading {"a":"1"} over {"b":"2"} leaves both
  // entries.
  if (!field) field.emplace();
  for (const auto& member : v->get_object()) {
    if (member.value().is_string()) {
      (*field)[std::string(member.key())] = std::string(member.value().get_string());
    } else if (!member.value().is_null()) {
      // The error carries the key of the map, not of the entry, and the loop goes on to the
      // remaining entries. A null entry is skipped without an error.
      setError(key, jsonKind(member.value()), "string");
    }
  }
}

void appendJsonString(std::string& out, std::string_view text, bool escapeHTML) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; the platform's tools escape them.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(text[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      // Skips the second and third byte of the sequence; the loop's own step moves past the first.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void appendJsonMap(std::string& out, const std::optional<StringMap>& map, bool escapeHTML) {
  // No map and an empty map stay distinct in the output: "null" against "{}".
  if (!map) {
    out += "null";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : *map) {  // std::map iterates in ascending byte order
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, k, escapeHTML);
    out.push_back(':');
    appendJsonString(out, v, escapeHTML);
  }
  out.push_back('}');
}

}  // namespace base
