// The route table and the front-end file server of the built server.
#include <gtest/gtest.h>

#include "server_suite.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// Requests paths from a small front-end directory and checks routing, redirects, directory
// listings, ranges, modification times and the refusal of bad paths. The suite's options lay out
// the files and give them a fixed time, and the expected bodies, lengths and dates in the tests
// follow from that layout. Most requests go through get, which returns redirects as they are, so
// that Location can be compared. The last test writes raw bytes to the port to keep an odd path
// unchanged.
constexpr const char* kIndex = "<!doctype html><title>front</title>";
// This is 1700000000 seconds after the epoch as an HTTP date; it has to change together with
// frontEndFileTime.
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";  // the files' time

class StaticE2E : public ServerSuite<StaticE2E> {
 public:
  static ServerWithMockOptions options() {
    ServerWithMockOptions o;
    // Several names serve one check each: "api/index.html" tells "/api/" from the callback "/api",
    // "sub" has no index page and so gets listed, and "a&<x>.txt" needs escaping.
    o.frontEndFiles = {
        {"index.html", kIndex},
        {"assets/app.js", "console.log(1);"},
        {"api/index.html", "the api directory"},
        {"etc/passwd", "not the real one"},
        {"sub/b.txt", "b"},
        {"sub/a&<x>.txt", "a"},
        {"big.bin", std::string(300000, 'z') + "end"},
    };
    o.frontEndFileTime = 1700000000;  // kLastModified
    return o;
  }

 protected:
  static HttpResponse get(const std::string& path, std::vector<std::string> headers = {},
                          const std::string& method = "GET") {
    HttpRequest r;
    r.method = method;
    r.url = server_->url(path);
    r.headers = std::move(headers);
    return http(r);
  }
};

TEST_F(StaticE2E, RoutesAndAnswersFromTheFrontEndDirectory) {
  struct Case {
    std::string path;
    long status;
    std::string body;  // "" with a location: not checked
    std::string location;
    std::string contentType;
  };
  // Cleaning a path redirects to an absolute location and keeps the query, as
  // "//assets//app.js?v=2" shows. The slash added to "/sub" and the removal of "index.html" use
  // relative locations. After cleaning, "/etc/passwd" is looked up inside the front-end directory
  // and gives the file placed there.
  const Case cases[] = {
      {"/", 200, kIndex, "", "text/html; charset=utf-8"},
      {"/?x=1", 200, kIndex, "", "text/html; charset=utf-8"},
      {"/api/", 200, "the api directory", "", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1);", "", "text/javascript; charset=utf-8"},
      {"/crmfiles", 301, "", "/crmfiles/", ""},
      {"/x/../etc/passwd", 301, "", "/etc/passwd", ""},
      {"/etc/passwd", 200, "not the real one", "", ""},
      {"//assets//app.js?v=2", 301, "", "/assets/app.js?v=2", ""},
      {"/sub", 301, "", "sub/", ""},
      {"/index.html", 301, "", "./", ""},
      {"/api/index.html", 301, "", "./", ""},
      {"/missing.png", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      // A name longer than the file system allows (255 bytes) names nothing either.
      {"/" + std::string(300, 'n'), 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"/assets/" + std::string(300, 'n') + ".js", 404, "404 page not found\n", "",
       "text/plain; charset=utf-8"},
      {"/bad%zzescape", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.error;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    // Compared in every row, so an answer that should not redirect must have no location.
    EXPECT_EQ(r.header("Location"), c.location) << c.path;
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.path;
    }
  }
}

TEST_F(StaticE2E, ListsADirectoryWithoutIndexPage) {
  auto r = get("/sub/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // The name is escaped in two ways: in the link "<" becomes "%3C", in the visible text "&lt;",
  // and "&" is "&amp;" in both.
  EXPECT_NE(r.body.find("<a href=\"a&amp;%3Cx%3E.txt\">a&amp;&lt;x&gt;.txt</a>"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos) << r.body;
}

TEST_F(StaticE2E, HonoursRangesAndModificationTimes) {
  auto whole = get("/assets/app.js");
  EXPECT_EQ(whole.header("Last-Modified"), kLastModified);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");

  // Both ends are included, so 0-6 means 7 bytes, "console", out of the 15 in the file.
  auto part = get("/assets/app.js", {"Range: bytes=0-6"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-6/15");

  // Without a first position the number counts from the end: the last 3 bytes.
  auto tail = get("/big.bin", {"Range: bytes=-3"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "end");

  auto none = get("/assets/app.js", {"Range: bytes=100-"});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */15");

  // A time equal to the file's own counts as not modified; the older date below gets the file
  // again.
  auto same = get("/assets/app.js", {std::string("If-Modified-Since: ") + kLastModified});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto older = get("/assets/app.js", {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT"});
  EXPECT_EQ(older.status, 200);
}

TEST_F(StaticE2E, StreamsLargeFilesAndAnswersHeadWithoutBody) {
  auto big = get("/big.bin");
  EXPECT_EQ(big.status, 200);
  // 300000 times "z" plus the 3 bytes of "end"; "zend" below checks the place where the two meet.
  EXPECT_EQ(big.body.size(), 300003u);
  EXPECT_EQ(big.body.substr(big.body.size() - 4), "zend");
  EXPECT_EQ(big.header("Content-Type"), "application/octet-stream");

  auto head = get("/big.bin", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length that GET would send, although no body follows.
  EXPECT_EQ(head.header("Content-Length"), "300003");
  EXPECT_EQ(head.body, "");
}

TEST_F(StaticE2E, RefusesDotDotElementsTheCleanerDoesNotSee) {
  // The dots stand between backslashes, so no element between slashes is "..", and the answer is
  // 400 where "/x/../etc/passwd" got a redirect.
  auto raw = rawExchange(server_->port(),
                         "GET /sub\\..\\index.html HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << raw;
}

}  // namespace
