/*
 * Checks serveFile on real files in a temporary directory, and parseRange on plain text. The
 * ServeFileTest cases write files with one fixed modification time, pass a hand-made request
 * through get() and inspect the Response that comes back. serveFile is called directly, so no
 * server, event loop or worker pool takes part. The parseRange table needs no files.
 */
#include "httpserver/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/timefmt.hpp"
#include "httpserver/request_target.hpp"

namespace httpserver {
namespace {

namespace fs = std::filesystem;

// Whole seconds, so the time survives being written as an HTTP date and read back.
constexpr std::int64_t kModified = 1700000000;  // the fixture's file times

std::string httpDate(std::int64_t seconds) {
  return base::formatHTTPDate(base::SystemTime(std::chrono::seconds(seconds)));
}

// GoogleTest makes a new object for each test, so each one works in a fresh directory and leaves
// no files to the next.
class ServeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "static-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so it needs a writable buffer, and `pattern`
    // holds the directory's name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern + "/";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(root_ + name).parent_path());
    // The stream is a temporary that is closed at the end of this statement. The times must be set
    // after that, or the write would replace them with the current time.
    std::ofstream(root_ + name, std::ios::binary) << content;
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    utimensat(AT_FDCWD, (root_ + name).c_str(), times, 0);
  }

  // Builds the request as serveFile expects it: the target is split into path and query, and the
  // file name is joined from the root as fileServer does it.
  Response get(const std::string& target,
               const std::vector<std::pair<http::field, std::string>>& headers = {},
               http::verb method = http::verb::get) {
    Request request;
    request.msg.method(method);
    request.msg.target(target);
    for (auto& [field, value] : headers) request.msg.set(field, value);
    EXPECT_TRUE(splitTarget(target, request.path, request.rawQuery));
    return serveFile(request, root_ + request.path.substr(1));
  }

  std::string root_;
};

TEST_F(ServeFileTest, AnswersADirectoryWithItsIndexPage) {
  write("index.html", "<p>hi</p>");
  auto response = get("/");
  EXPECT_EQ(response.msg.result(), http::status::ok);
  EXPECT_EQ(response.msg.body(), "<p>hi</p>");
  EXPECT_EQ(response.msg[http::field::content_type], "text/html; charset=utf-8");
  // Only the index page was given this time, so the date must come from that file and not from the
  // directory around it.
  EXPECT_EQ(response.msg[http::field::last_modified], httpDate(kModified));
}

TEST_F(ServeFileTest, RedirectsDirectoryWithoutSlashAndIndexPageToTheDirectory) {
  write("sub/index.html", "x");
  struct Case {
    const char* target;
    const char* location;
  };
  // The locations are relative. The query is kept in both kinds of redirect, the missing slash and
  // the index page.
  for (auto c : {Case{"/sub", "sub/"}, Case{"/sub?a=1", "sub/?a=1"}, Case{"/sub/index.html", "./"},
                 Case{"/index.html?q", "./?q"}}) {
    auto response = get(c.target);
    EXPECT_EQ(response.msg.result(), http::status::moved_permanently) << c.target;
    EXPECT_EQ(response.msg[http::field::location], c.location) << c.target;
  }
}

TEST_F(ServeFileTest, ListsADirectoryWithoutIndexPage) {
  write("list/b.txt", "b");
  // This name needs both kinds of escaping: "<" becomes "%3C" in the link but "&lt;" in the
  // visible text, while "&" becomes "&amp;" in both.
  write("list/a<b>&.txt", "a");
  write("list/zdir/inner", "z");
  auto response = get("/list/");
  EXPECT_EQ(response.msg.result(), http::status::ok);
  EXPECT_EQ(response.msg[http::field::content_type], "text/html; charset=utf-8");
  const std::string& body = response.msg.body();
  auto a = body.find("<a href=\"a%3Cb%3E&amp;.txt\">a&lt;b&gt;&amp;.txt</a>");
  auto b = body.find("<a href=\"b.txt\">b.txt</a>");
  auto z = body.find("<a href=\"zdir/\">zdir/</a>");
  ASSERT_NE(a, std::string::npos) << body;
  ASSERT_NE(b, std::string::npos) << body;
  ASSERT_NE(z, std::string::npos) << body;
  // readdir promises no order, so this holds because of the sort.
  EXPECT_LT(a, b);
  EXPECT_LT(b, z);
}

TEST_F(ServeFileTest, RefusesMissingFilesAndDotDotPaths) {
  EXPECT_EQ(get("/missing.js").msg.result(), http::status::not_found);
  EXPECT_EQ(get("/a/b").msg.result(), http::status::not_found);
  // Names the file system refuses as too long (one element, the whole path) name nothing.
  std::string deep;
  while (deep.size() < 5000) deep += "/abcd";
  // 300 letters exceed the usual limit of 255 bytes for one element, first as the file itself and
  // then as a directory on the way. `deep` grows to 5000 bytes, past Linux's limit of 4096 for a
  // path.
  for (const std::string& target :
       {"/" + std::string(300, 'n'), "/" + std::string(300, 'n') + "/x", deep}) {
    auto response = get(target);
    EXPECT_EQ(response.msg.result(), http::status::not_found) << target.size();
    EXPECT_EQ(response.msg.body(), "404 page not found\n") << target.size();
  }
  // Backslashes separate elements in this check too. The 400, where a missing file would give 404,
  // shows that the path was refused before the file system was asked.
  EXPECT_EQ(get("/a\\..\\etc").msg.result(), http::status::bad_request);
}

TEST_F(ServeFileTest, TakesTheTypeFromTheExtensionOrElseFromTheFirstBytes) {
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  struct Case {
    const char* name;
    std::string content;
    const char* type;
  };
  // The upper-case name shows that the extension's case does not matter. The last two names have
  // no extension, so their type comes from the content.
  const Case cases[] = {
      {"style.css", "body{}", "text/css; charset=utf-8"},
      {"app.js", "var a;", "text/javascript; charset=utf-8"},
      {"DATA.JSON", "{}", "application/json"},
      {"notes.txt", "plain", "text/plain; charset=utf-8"},
      {"picture", png, "image/png"},
      {"readme", "just some words\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    write(c.name, c.content);
    auto response = get(std::string("/") + c.name);
    EXPECT_EQ(response.msg[http::field::content_type], c.type) << c.name;
    // Looking at the first bytes for the type must not use them up: the body still starts at the
    // beginning.
    EXPECT_EQ(response.msg.body(), c.content) << c.name;
  }
}

TEST_F(ServeFileTest, AnswersASingleByteRange) {
  write("ten.txt", "0123456789");
  auto partial = get("/ten.txt", {{http::field::range, "bytes=2-4"}});
  EXPECT_EQ(partial.msg.result(), http::status::partial_content);
  EXPECT_EQ(partial.msg.body(), "234");
  EXPECT_EQ(partial.msg[http::field::content_range], "bytes 2-4/10");

  // Ten bytes have the positions 0 to 9, so 10 is the first start that overlaps nothing.
  auto beyond = get("/ten.txt", {{http::field::range, "bytes=10-"}});
  EXPECT_EQ(beyond.msg.result(), http::status::range_not_satisfiable);
  EXPECT_EQ(beyond.msg[http::field::content_range], "bytes */10");

  // The client's copy is one second older than the file, so its range no longer fits and the whole
  // file is sent with 200.
  auto stale = get("/ten.txt", {{http::field::range, "bytes=2-4"},
                                {http::field::if_range, httpDate(kModified - 1)}});
  EXPECT_EQ(stale.msg.result(), http::status::ok);
  EXPECT_EQ(stale.msg.body(), "0123456789");
}

TEST_F(ServeFileTest, HonoursModificationTimeConditions) {
  write("page.html", "x");
  struct Case {
    std::vector<std::pair<http::field, std::string>> headers;
    http::status status;
  };
  // An equal second counts as unchanged for both headers. An unreadable date is ignored, and
  // If-None-Match switches off an If-Modified-Since that would otherwise give 304.
  const Case cases[] = {
      {{{http::field::if_modified_since, httpDate(kModified)}}, http::status::not_modified},
      {{{http::field::if_modified_since, httpDate(kModified + 60)}}, http::status::not_modified},
      {{{http::field::if_modified_since, httpDate(kModified - 1)}}, http::status::ok},
      {{{http::field::if_modified_since, "not a date"}}, http::status::ok},
      {{{http::field::if_modified_since, httpDate(kModified)},
        {http::field::if_none_match, "\"x\""}},
       http::status::ok},
      {{{http::field::if_unmodified_since, httpDate(kModified - 1)}},
       http::status::precondition_failed},
      {{{http::field::if_unmodified_since, httpDate(kModified)}}, http::status::ok},
  };
  for (const auto& c : cases) {
    auto response = get("/page.html", c.headers);
    EXPECT_EQ(response.msg.result(), c.status) << c.headers.front().second;
  }
}

TEST_F(ServeFileTest, StreamsLargeFilesAndHeadRequestsFromTheFile) {
  write("big.bin", std::string(200000, 'b'));
  // The range leaves 100000 bytes, which is above the limit of 65536 for answers from memory, so
  // the body stays empty and the file is handed on.
  auto big = get("/big.bin", {{http::field::range, "bytes=100000-"}});
  ASSERT_TRUE(big.file);
  EXPECT_EQ(big.file->offset, 100000u);
  EXPECT_EQ(big.file->length, 100000u);
  EXPECT_TRUE(big.msg.body().empty());

  write("small.txt", "abc");
  // Three bytes would fit in memory, so it is the method that brings the file here.
  auto head = get("/small.txt", {}, http::verb::head);
  ASSERT_TRUE(head.file);
  EXPECT_EQ(head.file->length, 3u);
}

TEST(ParseRange, AcceptsOneSatisfiableRangeOnly) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t start, length;
  };
  // The table covers an end cut at the size, a suffix longer than the file, blanks around the
  // numbers, an empty file, and headers that fall back to `whole`.
  const Case cases[] = {
      {"bytes=0-4", 10, K::range, 0, 5},         {"bytes=5-", 10, K::range, 5, 5},
      {"bytes=8-100", 10, K::range, 8, 2},       {"bytes=-3", 10, K::range, 7, 3},
      {"bytes=-20", 10, K::range, 0, 10},        {"bytes= 1 - 2 ", 10, K::range, 1, 2},
      {"bytes=10-", 10, K::unsatisfiable, 0, 0}, {"bytes=-0", 10, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},   {"bytes=0-1,3-4", 10, K::whole, 0, 0},
      {"items=0-1", 10, K::whole, 0, 0},         {"bytes=x-1", 10, K::whole, 0, 0},
      {"bytes=5-3", 10, K::whole, 0, 0},         {"bytes=5", 10, K::whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // Start and length mean something for a range alone; the zeros in the other rows are not
    // compared.
    if (c.kind == K::range) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
}

}  // namespace
}  // namespace httpserver
