/*
 * Builds Set-Cookie values and reads name/value pairs back out of Cookie headers. Both directions
 * use the same byte test for values, but writing drops just the offending byte while reading drops
 * the whole pair.
 */
#include "frame/cookie.hpp"

#include <cstring>

namespace frame {
namespace {

bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string formatSetCookie(std::string_view name, std::string_view value,
                            base::SystemTime expires) {
  std::string v;
  for (char c : value) {
    if (validValueByte(static_cast<unsigned char>(c))) v.push_back(c);
  }
  // Space and comma pass the byte test, so a value with either at an end is wrapped in quotes,
  // which requestCookies strips again.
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
    line = trim(line);
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = trim(line.substr(0, semi));
      // Advancing before the continue statements keeps the loop finite; without a further
      // semicolon the line becomes empty and this round is the last.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto name = trim(part.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validName(name)) continue;
      // The size test keeps a lone quote from counting as both ends; it then fails the byte test
      // and its pair is dropped.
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

}  // namespace frame
