/*
 * Checks query decoding against whole expected maps, so a pair that should have been skipped fails
 * a case as surely as a missing one.
 */
#include "httpserver/form_query.hpp"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(ParseQuery, DecodesPairsAndSkipsMalformedOnes) {
  struct Case {
    const char* query;
    QueryValues expected;
  };
  // In "a=%zz&b=%4&c=%&d=ok" each bad escape costs its own pair only, and "d" survives. In
  // "a=1;b=2&c=3" the ";" drops everything up to the "&".
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1&a=2", {{"a", {"1", "2"}}}},
      {"a=x+y%21%2b", {{"a", {"x y!+"}}}},
      {"a%3Db=c=d", {{"a=b", {"c=d"}}}},
      {"flag&x=", {{"flag", {""}}, {"x", {""}}}},
      {"=v", {{"", {"v"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"a=%zz&b=%4&c=%&d=ok", {{"d", {"ok"}}}},
      {"%zz=1&e=2", {{"e", {"2"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseQuery(c.query), c.expected) << c.query;
  }
}

TEST(FirstValue, TakesTheFirstOfRepeatedKeys) {
  auto values = parseQuery("timestamp=1&timestamp=2&empty=");
  ASSERT_NE(firstValue(values, "timestamp"), nullptr);
  EXPECT_EQ(*firstValue(values, "timestamp"), "1");
  // A key with an empty value must differ from an absent one, which gives nullptr.
  ASSERT_NE(firstValue(values, "empty"), nullptr);
  EXPECT_EQ(*firstValue(values, "empty"), "");
  EXPECT_EQ(firstValue(values, "nonce"), nullptr);
}

}  // namespace
}  // namespace httpserver
