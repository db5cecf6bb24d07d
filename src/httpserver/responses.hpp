#pragma once
// Small answers that several handlers and the server itself give.
#include <string>
#include <string_view>

#include "httpserver/http_types.hpp"

namespace httpserver {

// `text` + "\n" as plain UTF-8 text with "X-Content-Type-Options: nosniff", the form of the
// server's own error answers ("404 page not found").
// The not-found answer: status 404, body "not found", no content type of its own.
Response response404Handler();

Response plainError(http::status status, std::string_view text);

// A redirect to `location` (sent as given). A GET or HEAD also gets a short HTML note that
// links to it.
Response redirectTo(const Request& request, std::string_view location, http::status status);

// Appends the bytes of `msg` as HTTP/1.x sends them, exactly as Beast's serializer writes them:
// the status line (the message's reason phrase, or the standard one), every field in order as
// "Name: value", the blank line, then the body when `withBody`. Fields are written as they
// stand: the caller has set Content-Length.
void appendResponseBytes(std::string& out, const http::response<http::string_body>& msg,
                         bool withBody);

// Escapes text for HTML content and attribute values.
std::string htmlEscape(std::string_view text);

}  // namespace httpserver
