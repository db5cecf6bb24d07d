/*
 * Rebuilds a parsed request as HTTP/1.x text with credentials masked, and prints such a text or
 * logs an error in its place.
 */
#include "httpserver/request_dump.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"

namespace httpserver {

std::string dumpRequest(const Request& request) {
  const auto& m = request.msg;
  // The version is one number, tens for major and units for minor: 11 is written as "HTTP/1.1".
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", m.method_string(), m.target(),
                                m.version() / 10, m.version() % 10);
  for (const auto& field : m) {
    auto name = field.name_string();
    // Field names are case-insensitive, so "authorization" has to be masked too.
    bool secret = base::equalsIgnoreCase(name, "Authorization") ||
                  base::equalsIgnoreCase(name, "Proxy-Authorization");
    std::string_view value = field.value();
    out += fmt::format("{}: {}\r\n", std::string_view(name), secret ? "[redacted]" : value);
  }
  out += "\r\n";
  const std::string& body = m.body();
  if (m.chunked()) {
    // A chunk of size 0 ends the body, so an empty body must write only that last chunk. Sizes are
    // hexadecimal.
    if (!body.empty()) out += fmt::format("{:x}\r\n{}\r\n", body.size(), body);
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

void logRequestDebug(const std::string& dump, const std::string& error) {
  if (error.empty()) {
    base::printf("{}\n\n", dump);
  } else {
    base::logError("{}\n\n", error);
  }
}

}  // namespace httpserver
