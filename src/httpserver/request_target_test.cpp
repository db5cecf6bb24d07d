/*
 * Runs tables of inputs through the four path functions and compares the results. The inputs of
 * cleanPath, escapePath and containsDotDot stand for paths already decoded, while those of
 * splitTarget still hold their escapes.
 */
#include "httpserver/request_target.hpp"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

TEST(SplitTarget, DecodesThePathAndKeepsTheRawQuery) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  // "%20" is decoded in the path but kept in the query, and "+" in a path is no space. "*" fails
  // because it neither begins with "/" nor has a scheme.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/api?signature=a%20b&x", true, "/api", "signature=a%20b&x"},
      {"/a%20b/c%2Fd", true, "/a b/c/d", ""},
      {"/a+b?", true, "/a+b", ""},
      {"http://example.com:8080/p/q?x=1", true, "/p/q", "x=1"},
      {"/a%zz", false, "", ""},
      {"/a%4", false, "", ""},
      {"/index.html%00.png", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    // After a failure the outputs may be partly filled, so they are compared only on success.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(CleanPath, ResolvesDotsAndFoldsSlashes) {
  // "//evil.example/x" has to lose a slash: in a Location header a leading "//" names another
  // host.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a", "/a"},
      {"//evil.example/x", "/evil.example/x"},
      {"/a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/../x", "/x"},
      {"/x/../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"a/b", "/a/b"},
      {"/a..b/.c", "/a..b/.c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(EscapePath, EscapesWhatAPathCannotHoldLiterally) {
  // The two bytes of one UTF-8 letter are escaped separately. "?" and "#" would end the path, and
  // a bare "%" would start an escape.
  EXPECT_EQ(escapePath("/a b/\xC3\xBC?#%"), "/a%20b/%C3%BC%3F%23%25");
  EXPECT_EQ(escapePath("/x:y\"<>"), "/x%3Ay%22%3C%3E");
  EXPECT_EQ(escapePath("/keep-._~$&+,;=@"), "/keep-._~$&+,;=@");
}

TEST(ContainsDotDot, FindsDotDotElementsOnly) {
  EXPECT_TRUE(containsDotDot("/a/../b"));
  EXPECT_TRUE(containsDotDot(".."));
  EXPECT_TRUE(containsDotDot("/a\\..\\b"));
  EXPECT_TRUE(containsDotDot("/a/.."));
  // Only a whole element counts, so dots at the start, middle or end of a longer name do not.
  EXPECT_FALSE(containsDotDot("/a..b/..c/c.."));
  EXPECT_FALSE(containsDotDot("/a/./b"));
}

}  // namespace
}  // namespace httpserver
