/*
 * Checks the exact text of Set-Cookie values and the pairs read back from Cookie headers, with a
 * fixed time so that the expected date is constant.
 */
#include "httpserver/cookie.hpp"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

// 2009-11-10 23:00:00 UTC.
const base::SystemTime kT{1257894000s};

TEST(CookieTest, SetCookieHasNameValueAndExpiresInGMT) {
  // The extra 500 ms must not show, since an HTTP date has whole seconds.
  EXPECT_EQ(formatSetCookie("signature", "qlmrf", kT + 500ms),
            "signature=qlmrf; Expires=Tue, 10 Nov 2009 23:00:00 GMT");
}

TEST(CookieTest, QuotesOnlyValuesThatBeginOrEndWithSpaceOrComma) {
  const std::pair<const char*, const char*> cases[] = {
      {"2009-11-10 23:00:00 +0000 UTC", "2009-11-10 23:00:00 +0000 UTC"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {",a", "\",a\""},
      {"a,", "\"a,\""},
      {"a,b", "a,b"},
      {"a\";b\\c\r\nd", "abcd"},  // bytes a cookie value may not hold are dropped
      {"", ""},
  };
  for (const auto& [value, sent] : cases) {
    EXPECT_EQ(formatSetCookie("n", value, kT),
              std::string("n=") + sent + "; Expires=Tue, 10 Nov 2009 23:00:00 GMT")
        << value;
  }
}

TEST(CookieTest, RequestCookiesInTheOrderListed) {
  // Two pairs are skipped: "bad name" has a space and so isn't a token, and x"y holds a quote that
  // doesn't enclose the value.
  auto cookies = requestCookies({"b=2; a=\"1\" ;;flag", "c= x", "bad name=1; d=ok; e=x\"y"});
  std::vector<std::pair<std::string, std::string>> want{
      {"b", "2"}, {"a", "1"}, {"flag", ""}, {"c", " x"}, {"d", "ok"}};
  EXPECT_EQ(cookies, want);
}

}  // namespace
}  // namespace httpserver
