#pragma once
// The system's JSON rules, shared by every file and record it reads or writes.
//
// Reading: a member fills a field when its key equals the field's key exactly or else without
// regard to ASCII letter case (the last such member wins); unknown keys are ignored; an absent
// key leaves the field as it was; a value of the wrong type leaves its field untouched and is
// remembered as the decoding error, while the other fields are still filled. Text that is not
// well-formed JSON fills nothing.
//
// Writing: compact, members in the order the caller writes them, map members in ascending byte
// order of their keys. Strings are quoted as the platform's own tools do: quotes, backslashes and
// control characters escaped, text outside ASCII left as UTF-8, and "<", ">", "&" written as
// \u003c, \u003e, \u0026 unless HTML escaping is switched off.
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using StringMap = std::map<std::string, std::string>;

// Parses `text` as exactly one JSON value. On failure returns nullopt and sets `error`.
std::optional<boost::json::value> parseJson(std::string_view text, std::string& error);

// Parses the first JSON value of `text` (trailing bytes are not looked at), as a stream decoder
// does. On failure returns nullopt and sets `error`.
std::optional<boost::json::value> parseFirstJson(std::string_view text, std::string& error);

// Fills fields from one JSON object under the reading rules above. `record` names the record in
// error texts ("json: cannot unmarshal string into Go struct field Rec.Key of type int64" form).
class JsonFields {
 public:
  JsonFields(const boost::json::object& object, std::string_view record);

  void read(std::string_view key, std::string& field);
  void read(std::string_view key, std::int64_t& field);
  void read(std::string_view key, std::int32_t& field);
  void read(std::string_view key, double& field);
  // A JSON null sets "no map"; an object fills a new map (entries with non-string values are
  // skipped and reported).
  void read(std::string_view key, std::optional<StringMap>& field);
  // Finds the member for `key` under the rules (for nested records and lists); null when absent.
  const boost::json::value* find(std::string_view key) const;

  // The first decoding error, empty when none.
  const std::string& error() const { return error_; }
  void setError(std::string_view key, std::string_view jsonKind, std::string_view goType);

 private:
  const boost::json::object& object_;
  std::string record_;
  std::string error_;
};

// JSON kind of a value as decoding errors name it: "string", "number", "object", "array", "bool".
std::string_view jsonKind(const boost::json::value& v);

// Appends the quoted JSON string of `text` to `out`.
void appendJsonString(std::string& out, std::string_view text, bool escapeHTML = true);

// Appends a map as a JSON object in ascending key order, or "null" for no map.
void appendJsonMap(std::string& out, const std::optional<StringMap>& map, bool escapeHTML = true);

// True when a and b are equal ignoring ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace base
