#include "base/http_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace base {
namespace {

// RFC 9110 §5.6.2: tchar is a digit, a letter or one of these fifteen.
constexpr std::string_view kTcharSpecials = "!#$%&'*+-.^_`|~";
// The visible characters that are not tchar: RFC 9110's delimiters.
constexpr std::string_view kDelimiters = "\"(),/:;<=>?@[\\]{}";

TEST(TokenChars, FollowTheTcharRule) {
  for (char c : kTcharSpecials) EXPECT_TRUE(isTokenChar(c)) << c;
  for (char c : kDelimiters) EXPECT_FALSE(isTokenChar(c)) << c;
  for (unsigned char c : {'0', '9', 'A', 'Z', 'a', 'z'}) EXPECT_TRUE(isTokenChar(c)) << c;
  // Just outside the letter and digit ranges, controls, space, DEL and bytes above ASCII.
  const unsigned char outside[] = {'/',  ':',  '@',  '[',  '{',  0x00, 0x09,
                                   0x1f, 0x20, 0x7f, 0x80, 0xc3, 0xff};
  for (unsigned char c : outside) EXPECT_FALSE(isTokenChar(c)) << int(c);
}

TEST(TokenChars, MIMETokensDifferFromTcharOnlyInBraces) {
  for (int i = 0; i < 256; ++i) {
    unsigned char c = static_cast<unsigned char>(i);
    bool brace = c == '{' || c == '}';
    EXPECT_EQ(isMIMETokenChar(c), brace ? true : isTokenChar(c)) << i;
  }
}

TEST(TokenChars, IsTokenNeedsOneOrMoreTchar) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"Set-Cookie", true},
      {"a b", false},
      {"a;b", false},
      {"x{y}", false},
      {"!#~", true},
      {"\t", false},
      {std::string_view("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(isToken(s), want) << s;
}

TEST(Trimming, EachRuleDropsItsOwnBlanks) {
  struct Case {
    std::string_view in, ows, skip, space, trailing;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"a", "a", "a", "a", "a"},
      {" \ta b\t ", "a b", "a b\t ", "a b", " \ta b"},
      {"\r\n a \r\n", "\r\n a \r\n", "\r\n a \r\n", "a", "\r\n a"},
      {" \r\n", "\r\n", "\r\n", "", ""},
      {"\v a \f", "\v a \f", "\v a \f", "\v a \f", "\v a \f"},  // only SP, HTAB, CR, LF count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimOWS(c.in), c.ows) << c.in;
    EXPECT_EQ(skipOWS(c.in), c.skip) << c.in;
    EXPECT_EQ(trimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(trimTrailingSpace(c.in), c.trailing) << c.in;
  }
}

TEST(LowerCase, OnlyASCIILettersChange) {
  EXPECT_EQ(toLowerASCII("Content-TYPE; Charset=UTF-8"), "content-type; charset=utf-8");
  EXPECT_EQ(toLowerASCII("@[`{ 09"), "@[`{ 09");                    // neighbours of A-Z and a-z
  EXPECT_EQ(toLowerASCII("\xC3\x84\xC3\xA4"), "\xC3\x84\xC3\xA4");  // "Ää" in UTF-8 stays
  EXPECT_EQ(toLowerASCII(""), "");
}

TEST(CanonicalHeaderName, CapitalisesEachWord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-wx-a", "X-Wx-A"},
      {"www-AUTHENTICATE", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x_y.z", "X_y.z"},  // only "-" starts a word
      {"1st-2nd", "1st-2nd"},
      {"", ""},
      {"has space", "has space"},  // not a token: unchanged
      {"bad:char", "bad:char"},
      {"x-{a}", "x-{a}"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

// Both media-type readers over the same values: parseMediaType (MIME, RFC 2045 tokens, strict)
// and httpMediaType (HTTP, RFC 9110 tokens, parameters only checked for form).
TEST(MediaType, BothReadersOverOneTable) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string_view value;
    bool mimeOK;
    std::string mimeType;
    Params params;
    std::string httpType;  // "" when it does not parse
  };
  const Case cases[] = {
      {"text/plain", true, "text/plain", {}, "text/plain"},
      {"form-data", true, "form-data", {}, "form-data"},
      {"Text/HTML; Charset=UTF-8", true, "text/html", {{"charset", "UTF-8"}}, "text/html"},
      {"form-data; name=\"file\"; filename=\"a b;c.txt\"",
       true,
       "form-data",
       {{"name", "file"}, {"filename", "a b;c.txt"}},
       "form-data"},
      {" multipart/form-data ;  boundary = XyZ ; ",
       true,
       "multipart/form-data",
       {{"boundary", "XyZ"}},
       "multipart/form-data"},
      {"\r\n text/plain\t\r\n", true, "text/plain", {}, "text/plain"},
      {"text/plain;", true, "text/plain", {}, "text/plain"},
      {"a/b; q=\"x\\\"y\\\\z\"", true, "a/b", {{"q", "x\"y\\z"}}, "a/b"},
      {"a/b; q=\"\"", true, "a/b", {{"q", ""}}, "a/b"},
      // Braces are MIME token characters but not tchar.
      {"x/y; a={b}", true, "x/y", {{"a", "{b}"}}, ""},
      {"x/{y}", true, "x/{y}", {}, ""},
      // The MIME reader is strict where the HTTP one only checks the form.
      {"form-data; name=a; NAME=b", false, "", {}, "form-data"},
      {"x/y; a=\"1\r\n2\"", false, "", {}, "x/y"},
      // Neither parses these.
      {"", false, "", {}, ""},
      {"text/", false, "", {}, ""},
      {"/plain", false, "", {}, ""},
      {"a/b/c", false, "", {}, ""},
      {"text plain", false, "", {}, ""},
      {"text/plain a=b", false, "", {}, ""},
      {"text/plain; charset", false, "", {}, ""},
      {"text/plain; =x", false, "", {}, ""},
      {"text/plain; a=", false, "", {}, ""},
      {"text/plain; a=\"open", false, "", {}, ""},
      {"text/plain; a=\"open\\\"", false, "", {}, ""},
      {"text/plain;; a=b", false, "", {}, ""},
      {"text/plain; a=b c", false, "", {}, ""},
      {"text/plain; a=b, c=d", false, "", {}, ""},
  };
  for (const auto& c : cases) {
    std::string type;
    Params params;
    EXPECT_EQ(parseMediaType(c.value, type, params), c.mimeOK) << c.value;
    if (c.mimeOK) {
      EXPECT_EQ(type, c.mimeType) << c.value;
      EXPECT_EQ(params, c.params) << c.value;
    }
    EXPECT_EQ(httpMediaType(c.value), c.httpType) << c.value;
  }
}

TEST(MediaType, ParametersOfAnEarlierValueAreCleared) {
  std::string type;
  std::map<std::string, std::string> params{{"stale", "1"}};
  ASSERT_TRUE(parseMediaType("text/plain", type, params));
  EXPECT_TRUE(params.empty());
}

}  // namespace
}  // namespace base
