/*
 * Writes and parses cookies under one shared byte rule, validValueByte, applied in two ways:
 * writing drops the offending bytes, while reading drops the whole pair.
 */
#include "httpserver/cookie.hpp"

#include "base/http_text.hpp"

namespace httpserver {
namespace {

bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

// The name is copied as given, so the caller must pass a valid one.
std::string formatSetCookie(std::string_view name, std::string_view value,
                            base::SystemTime expires) {
  std::string v;
  for (char c : value) {
    if (validValueByte(static_cast<unsigned char>(c))) v.push_back(c);
  }
  // Tested after filtering, because dropping a byte can expose a space or comma at either end.
  if (!v.empty() && (v.front() == ' ' || v.front() == ',' || v.back() == ' ' || v.back() == ',')) {
    v = '"' + v + '"';
  }
  std::string out(name);
  out += '=';
  out += v;
  out += "; Expires=";
  out += base::formatHTTPDate(expires);
  return out;
}

std::vector<std::pair<std::string, std::string>> requestCookies(
    const std::vector<std::string_view>& cookieHeaders) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : cookieHeaders) {
    line = base::trimOWS(line);
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = base::trimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto name = base::trimOWS(part.substr(0, eq));
      // The value isn't trimmed after "=", so "c= x" yields " x".
      auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!base::isToken(name)) continue;
      // The size test keeps a lone quote from counting as both ends; it then fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (char c : value) ok = ok && validValueByte(static_cast<unsigned char>(c));
      if (ok) out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace httpserver
