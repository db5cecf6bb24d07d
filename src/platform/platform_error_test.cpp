/*
 * Checks how reply bodies are read and which codes count as a token rejection; no mock platform is
 * needed, as both functions work on their argument alone.
 */
#include "platform/platform_error.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PlatformErrorOf, ReadsTheCodeAndTheRidInsideTheMessage) {
  // The ERRCODE row shows that field names match whatever their case. The rows without a rid
  // expect an empty one, not an error.
  struct Case {
    const char* body;
    std::int64_t errcode;
    const char* rid;
  } cases[] = {
      {R"({"errcode":40001,"errmsg":"invalid credential, access_token is invalid or not latest )"
       R"(rid: 6582d1b4-1a2b3c4d-5e6f7a8b"})",
       40001, "6582d1b4-1a2b3c4d-5e6f7a8b"},
      {R"({"errcode":42001,"errmsg":"access_token expired rid: 65aa-01, hints: [x]"})", 42001,
       "65aa-01"},
      {R"({"errcode":40014,"errmsg":"invalid access_token"})", 40014, ""},
      {R"({"ERRCODE":45015,"errmsg":"response out of time limit rid: r1"})", 45015, "r1"},
      {R"({"errcode":0,"errmsg":"ok"})", 0, ""},
      {R"({"access_token":"T","expires_in":7200})", 0, ""},
      {R"({"errcode":"40001"})", 0, ""},  // not a number: no error object
      {R"([40001])", 0, ""},
      {"<html>Bad Gateway</html>", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    PlatformError e = platformErrorOf(c.body);
    EXPECT_EQ(e.errcode, c.errcode) << c.body;
    EXPECT_EQ(e.rid, c.rid) << c.body;
  }
}

TEST(RejectsToken, OnlyTheThreeTokenCodes) {
  for (std::int64_t code : {40001, 40014, 42001}) EXPECT_TRUE(rejectsToken(code)) << code;
  // A true for one of these would make callers renew the token and repeat a request that was
  // refused for another reason.
  for (std::int64_t code : {0, -1, 40013, 40164, 41001, 45015, 45009}) {
    EXPECT_FALSE(rejectsToken(code)) << code;
  }
}

}  // namespace
}  // namespace platform
