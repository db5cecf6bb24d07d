/*
 * Holds appendResponseBytes to the output of Beast's own serializer, so the expected bytes are not
 * spelled out here. Each case is a response and a flag for the body, and both writers get the same
 * message.
 */
#include "httpserver/responses.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace httpserver {
namespace {

// What Beast's own serializer writes for `msg`, head only or whole.
std::string beastBytes(http::response<http::string_body> msg, bool withBody) {
  std::ostringstream out;
  if (withBody) {
    out << msg;
  } else {
    // base() is the header part of the message; streaming it writes the status line, the fields
    // and the blank line.
    out << msg.base();
  }
  return out.str();
}

TEST(ResponseBytes, AreTheBytesBeastWrites) {
  struct Case {
    const char* name;
    http::response<http::string_body> msg;
    bool withBody;
  };
  auto make = [](http::status status, unsigned version, std::string body) {
    http::response<http::string_body> m{status, version};
    m.set(http::field::date, "Sun, 20 Dec 2026 15:00:00 GMT");
    m.set(http::field::content_type, "text/xml");
    m.set("X-Custom-header", "a, b");
    m.body() = std::move(body);
    // Taken after the body is in place, as the length is read from it. It counts bytes: the body
    // of the first case has 17, its two Chinese characters taking three each.
    m.content_length(m.body().size());
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"ok", make(http::status::ok, 11, "<xml>回复</xml>"), true});
  // Content-Length stays 4 although no body follows, as in an answer to HEAD.
  cases.push_back({"head only", make(http::status::ok, 11, "body"), false});
  cases.push_back(
      {"HTTP/1.0 not found", make(http::status::not_found, 10, "404 page not found\n"), true});
  cases.push_back({"empty body", make(http::status::no_content, 11, ""), true});
  auto reason = make(http::status::ok, 11, "x");
  reason.reason("Fine Indeed");
  cases.push_back({"own reason phrase", reason, true});
  http::response<http::string_body> bare{http::status::moved_permanently, 11};
  cases.push_back({"no fields", bare, true});
  for (auto& c : cases) {
    // Text already in the buffer shows that the function appends and does not overwrite.
    std::string got = "kept|";
    appendResponseBytes(got, c.msg, c.withBody);
    EXPECT_EQ(got, "kept|" + beastBytes(c.msg, c.withBody)) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
