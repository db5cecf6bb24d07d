/*
 * Builds small ready-made responses and turns a finished response into the bytes to send. The
 * builders set status, body and the fields they need but no Content-Length, which has to be added
 * before appendResponseBytes, since that writes only the fields it finds. The functions keep no
 * state.
 */
#include "httpserver/responses.hpp"

#include <fmt/format.h>

namespace httpserver {

// Appends without clearing `out`, so what the buffer already holds stays in front.
void appendResponseBytes(std::string& out, const http::response<http::string_body>& msg,
                         bool withBody) {
  const unsigned version = msg.version();
  out += "HTTP/";
  // Beast keeps the version as one number: 10 gives the digits '1' and '0'.
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(msg.result_int());
  out += ' ';
  out += msg.reason();
  out += "\r\n";
  for (const auto& field : msg) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  if (withBody) out += msg.body();
}

// Goes over the input once, so the "&" of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Response response404Handler() {
  Response response;
  response.msg.result(http::status::not_found);
  response.msg.body() = "not found";
  return response;
}

Response plainError(http::status status, std::string_view text) {
  Response response;
  response.msg.result(status);
  response.msg.set(http::field::content_type, "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, from the text.
  response.msg.set("X-Content-Type-Options", "nosniff");
  response.msg.body() = fmt::format("{}\n", text);
  return response;
}

Response redirectTo(const Request& request, std::string_view location, http::status status) {
  Response response;
  response.msg.result(status);
  response.msg.set(http::field::location, location);
  auto method = request.msg.method();
  // HEAD gets the same fields and body as GET. HTTP allows no body in the answer to a HEAD, so it
  // must be left out when sending.
  if (method == http::verb::get || method == http::verb::head) {
    response.msg.set(http::field::content_type, "text/html; charset=utf-8");
    // The location stands in an attribute and would end it at a quote, so it is escaped here,
    // unlike in the header field.
    response.msg.body() = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location),
                                      http::obsolete_reason(status));
  }
  return response;
}

}  // namespace httpserver
