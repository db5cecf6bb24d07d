/*
 * Checks what resolve returns for decoded paths: a route, a redirect or neither. The fixture's
 * table has a root pattern, nested subtrees and single paths, so several patterns can compete for
 * one path. The last test builds its own table without a root.
 */
#include "httpserver/router.hpp"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// Fills the handler slot only; the tests tell routes apart by pattern and do not run it.
boost::asio::awaitable<Response> nothing(Request&) { co_return Response{}; }

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    for (const char* p : {"/", "/api", "/crmfiles/", "/crmfiles/deep/", "/MP_verify_x.txt"}) {
      router.add(p, nothing);
    }
  }
  Router router;
};

TEST_F(RouterTest, LongestPatternWinsAndExactPatternsMatchOnlyThemselves) {
  // "/api/" falls to "/" because a missing final slash is added but an extra one is not removed.
  // "/crmfiles/deep/x/y" fits three patterns, and the longest takes it.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/index.html", "/"},
      {"/api", "/api"},
      {"/api/", "/"},
      {"/api/x", "/"},
      {"/apix", "/"},
      {"/crmfiles/", "/crmfiles/"},
      {"/crmfiles/abc", "/crmfiles/"},
      {"/crmfiles/deep/x/y", "/crmfiles/deep/"},
      {"/MP_verify_x.txt", "/MP_verify_x.txt"},
  };
  for (const auto& [path, pattern] : cases) {
    // The query must neither affect the match nor turn up in `location`, which stays empty when a
    // route is found.
    auto match = router.resolve(path, "a=1");
    ASSERT_NE(match.route, nullptr) << path;
    EXPECT_EQ(match.route->pattern, pattern) << path;
    EXPECT_EQ(match.location, "") << path;
  }
}

TEST_F(RouterTest, RedirectsToTheCleanPathKeepingTheQuery) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  // Paths come in decoded and leave escaped, hence "/c%20d". With an empty query no "?" is added.
  const Case cases[] = {
      {"/x/../etc/passwd", "", "/etc/passwd"},
      {"//api", "signature=1", "/api?signature=1"},
      {"/a/./b/", "", "/a/b/"},
      {"/a b/../c d", "", "/c%20d"},
      {"/crmfiles", "", "/crmfiles/"},
      {"/crmfiles", "id=1", "/crmfiles/?id=1"},
      {"/crmfiles/deep", "", "/crmfiles/deep/"},
      {"/x/../crmfiles", "", "/crmfiles/"},
  };
  for (const auto& c : cases) {
    auto match = router.resolve(c.path, c.query);
    EXPECT_EQ(match.route, nullptr) << c.path;
    EXPECT_EQ(match.location, c.location) << c.path;
  }
}

TEST(Router, NothingMatchesWithoutARootPattern) {
  Router router;
  router.add("/api", nothing);
  // A null route alone does not mean a redirect: here `location` is empty as well, and that tells
  // "not found" apart.
  EXPECT_EQ(router.resolve("/other", "").route, nullptr);
  EXPECT_EQ(router.resolve("/other", "").location, "");
}

}  // namespace
}  // namespace httpserver
