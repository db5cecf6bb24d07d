#pragma once
// Maps printed the way Go's "%v" prints them, for the log lines and answers that must read as the
// platform's reference tools print them: "map[" + entries in ascending key order, separated by
// single spaces, + "]". Keys and values are written as they are, without quoting or escaping.
// Pure functions; safe to call from several threads.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base {

// "map[k1:v1 k2:v2]"; "map[]" when empty.
std::string formatGoMap(const std::map<std::string, std::string>& m);

// A header table: "map[Name:[v1 v2] Other:[v]]", each value list in its own order.
std::string formatGoMap(const std::map<std::string, std::vector<std::string>>& m);

// As formatGoMap, or "null" when there is no map (how the records' absent maps are printed).
std::string formatGoMapOrNull(const std::optional<std::map<std::string, std::string>>& m);

}  // namespace base
