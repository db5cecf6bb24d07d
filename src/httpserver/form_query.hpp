#pragma once
// Decoding of a URL query string as a form ("a=1&b=x+y&c=%41"), as the platform's callbacks
// send it. Pure functions, safe on any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

// Key to its values, in the order they came.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits `rawQuery` at "&" into "key=value" pairs (a pair without "=" has the empty value) and
// decodes percent escapes and "+" in both parts. Malformed pairs (a bad percent escape, a ";")
// and empty pairs are skipped.
QueryValues parseQuery(std::string_view rawQuery);

// The first value of `key`, or nullptr when the key is absent.
const std::string* firstValue(const QueryValues& values, std::string_view key);

}  // namespace httpserver
