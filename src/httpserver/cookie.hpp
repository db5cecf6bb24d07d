#pragma once
// Cookies as the endpoints write and read them. Pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timefmt.hpp"

namespace httpserver {

// The value of one Set-Cookie header: name "=" value "; Expires=" HTTP date in GMT, with no other
// attribute. Bytes a cookie value may not hold (controls, '"', ';', '\\', non-ASCII) are dropped;
// a value that then begins or ends with a space or a comma is put in double quotes.
std::string formatSetCookie(std::string_view name, std::string_view value,
                            base::SystemTime expires);

// The cookies of a request's Cookie header values, in the order they are listed: (name, value).
// Pairs are split at ";", names must be tokens, surrounding double quotes are removed from a
// value; a pair with an invalid name or value is skipped.
std::vector<std::pair<std::string, std::string>> requestCookies(
    const std::vector<std::string_view>& cookieHeaders);

}  // namespace httpserver
