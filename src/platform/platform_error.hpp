// The platform's error replies: a JSON object {"errcode":N,"errmsg":"... rid: <id>"}, usually
// with HTTP status 200. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct PlatformError {
  std::int64_t errcode = 0;  // 0: the reply is not an error (or not a JSON object at all)
  std::string errmsg;        // the platform's text, as sent
  std::string rid;           // the request id inside errmsg after "rid: ", "" when absent
};

// The error of a reply body. A body that is not a JSON object, or an object without a numeric
// `errcode`, gives errcode 0.
PlatformError platformErrorOf(std::string_view body);

// True for the codes with which the platform rejects the access token itself: 40001 (invalid,
// or superseded by a newer one), 40014 (malformed) and 42001 (expired).
bool rejectsToken(std::int64_t errcode);

// Errcode 40164: the calling address is not on the account's IP allow-list.
inline constexpr std::int64_t kAddressNotAllowed = 40164;

}  // namespace platform
