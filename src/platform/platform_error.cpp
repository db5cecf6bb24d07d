/*
 * Extracts the error code, message and request id from a reply body and tells which codes reject
 * the token.
 */
#include "platform/platform_error.hpp"

#include "base/json.hpp"

namespace platform {

PlatformError platformErrorOf(std::string_view body) {
  PlatformError e;
  std::string ignored;  // a body that is not JSON is simply no error object
  auto v = base::parseFirstJson(body, ignored);
  if (!v || !v->is_object()) return e;
  base::JsonFields fields(v->get_object(), "PlatformError");
  std::int64_t code = 0;
  fields.read("errcode", code);
  fields.read("errmsg", e.errmsg);
  // A mistyped field discards the whole result, message included: {"errcode":"40001"} gives
  // errcode 0.
  if (!fields.error().empty()) return {};
  e.errcode = code;
  constexpr std::string_view kRid = "rid: ";
  // The last "rid: " counts, and the id ends at white space, a comma or a semicolon: "rid:
  // 65aa-01, hints: [x]" gives 65aa-01. Without such an end the rest of the message is taken.
  if (auto at = e.errmsg.rfind(kRid); at != std::string::npos) {
    std::string_view rest = std::string_view(e.errmsg).substr(at + kRid.size());
    e.rid = std::string(rest.substr(0, rest.find_first_of(" \t\r\n,;")));
  }
  return e;
}

bool rejectsToken(std::int64_t errcode) {
  return errcode == 40001 || errcode == 40014 || errcode == 42001;
}

}  // namespace platform
