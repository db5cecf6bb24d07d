/*
 * Runs whole bodies through readMultipartForm and compares the fields, the streamed file content
 * and the exact error text. Most tests build a body from part(), finish it with the closing
 * delimiter and pass it to read(), which spools it to a temporary file and gathers what the sinks
 * receive. The bodies rely on the boundary given in kType. The last two tests call the header-name
 * and media-type helpers directly.
 */
#include "httpserver/multipart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace httpserver {
namespace {

constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// The body of one test in a spooled file, removed at the end.
class BodyFile {
 public:
  explicit BodyFile(const std::string& body) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char name[] = "/tmp/multipart_test_XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path_, std::ios::binary) << body;
  }
  ~BodyFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string part(const std::string& disposition, const std::string& content,
                 const std::string& extraHeaders = "") {
  // Each extra header must bring its own line break, because the "\r\n" after them is the empty
  // line that ends the header section. The break after the content belongs to the next delimiter
  // and isn't part of the content.
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extraHeaders + "\r\n" + content +
         "\r\n";
}

struct Collected {
  MultipartForm form;
  std::map<std::string, std::string> files;  // form name -> streamed content
  std::size_t largestChunk = 0;
  std::string error;
};

Collected read(const std::string& body, const std::string& type = kType,
               const MultipartLimits& limits = {}) {
  BodyFile file(body);
  Collected c;
  c.error = readMultipartForm(file.path(), type, limits, c.form, [&c](const PartHeader& p) {
    // The sink outlives the handler call that returns it, so it keeps its own copy of the form
    // name. It refers to `c`, which lives until the read is over.
    return PartSink([&c, name = p.formName](std::string_view chunk) {
      c.files[name].append(chunk);
      c.largestChunk = std::max(c.largestChunk, chunk.size());
    });
  });
  return c;
}

TEST(MultipartTest, ReadsFieldsAndStreamsFileParts) {
  // Content that looks like a delimiter without being one stays content.
  std::string content = "line1\r\n--XyZX not a delimiter\r\n--Xy\r\nend";
  // The bytes "\r\n--XyZ" do match in the content, but the "X" after them is neither padding, a
  // line break nor "--", so the scanner searches on. "\r\n--Xy" falls one byte short of a match.
  std::string body = "preamble to ignore\r\n" + part("form-data; name=\"a\"", "1") +
                     part("form-data; name=\"file\"; filename=\"dir/a.txt\"", content,
                          "content-type: text/plain\r\n") +
                     "--XyZ--\r\nepilogue to ignore";
  auto c = read(body);
  ASSERT_EQ(c.error, "");
  // ASSERT stops the test on a wrong size, so the indexing below never reaches into an empty
  // vector.
  ASSERT_EQ(c.form.values.size(), 1u);
  EXPECT_EQ(c.form.values[0], std::make_pair(std::string("a"), std::string("1")));
  ASSERT_EQ(c.form.files.size(), 1u);
  EXPECT_EQ(c.form.files[0].formName, "file");
  EXPECT_EQ(c.form.files[0].fileName, "dir/a.txt");
  // The body sends this name in lower case; it is stored under its canonical form.
  EXPECT_EQ(c.form.files[0].header.at("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(c.files["file"], content);
}

TEST(MultipartTest, LargeFilePartIsStreamedInChunksOutsideTheMemoryBound) {
  // 1 MiB of content with delimiter look-alikes spread over the read chunks.
  std::string content;
  for (int i = 0; content.size() < (1u << 20); ++i) {
    // Pieces are 4101 to 4107 bytes long, so the look-alikes drift against the 64 KiB reads and
    // meet their edges at varying places. Each ends in a single "-", one short of a closing
    // delimiter.
    content += std::string(4093 + i % 7, static_cast<char>('a' + i % 26)) + "\r\n--XyZ-";
  }
  MultipartLimits limits;
  // Far below the 1 MiB of content: a file part adds only its header lines to the memory count.
  limits.maxMemory = 64 * 1024;
  auto c =
      read(part("form-data; name=\"file\"; filename=\"big\"", content) + "--XyZ--", kType, limits);
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.files["file"], content);
  // A chunk is at most one 64 KiB read plus the few bytes held back in case a delimiter was cut in
  // two.
  EXPECT_LE(c.largestChunk, 128u * 1024);
}

TEST(MultipartTest, AcceptsBareLineFeedsAndTransportPadding) {
  // The first delimiter line sets the line break expected before later ones. Here it ends in a
  // bare "\n", so the content stops at "\n--XyZ"; a scanner still looking for "\r\n" would not
  // find the end.
  std::string body = "--XyZ \t\nContent-Disposition: form-data; name=\"a\"\n\nvalue\n--XyZ--";
  auto c = read(body);
  ASSERT_EQ(c.error, "");
  ASSERT_EQ(c.form.values.size(), 1u);
  EXPECT_EQ(c.form.values[0].second, "value");
}

TEST(MultipartTest, SkipsPartsWithoutAFormName) {
  // The first part isn't form-data, the second has no name and the third has an empty one. Their
  // content is still read through to reach the next delimiter, then discarded.
  std::string body = part("attachment; name=\"x\"; filename=\"f\"", "1") +
                     part("form-data; filename=\"f\"", "2") + part("form-data; name=\"\"", "3") +
                     part("form-data; name=\"b\"; filename=\"\"", "4") + "--XyZ--\r\n";
  auto c = read(body);
  ASSERT_EQ(c.error, "");
  EXPECT_TRUE(c.form.files.empty());
  ASSERT_EQ(c.form.values.size(), 1u);  // an empty file name makes an ordinary field
  EXPECT_EQ(c.form.values[0], std::make_pair(std::string("b"), std::string("4")));
}

TEST(MultipartTest, KeepsFoldedAndRepeatedHeaderValues) {
  // The folded line is trimmed and joined to the previous one with one space before the
  // disposition is parsed. Without that the file name would be lost and the part would count as a
  // field.
  std::string body =
      part("form-data; name=\"file\";\r\n filename=\"a\"", "x", "X-Tag: one\r\nx-tag:  two \r\n") +
      "--XyZ--";
  auto c = read(body);
  ASSERT_EQ(c.error, "");
  ASSERT_EQ(c.form.files.size(), 1u);
  const auto& h = c.form.files[0].header;
  EXPECT_EQ(h.at("Content-Disposition"),
            std::vector<std::string>{"form-data; name=\"file\"; filename=\"a\""});
  EXPECT_EQ(h.at("X-Tag"), (std::vector<std::string>{"one", "two"}));
}

struct BadCase {
  const char* what;
  std::string contentType;
  std::string body;
  MultipartLimits limits;
  std::string error;
};

// Changes one limit, chosen by member pointer, and leaves the others at their defaults.
MultipartLimits with(std::size_t MultipartLimits::*field, std::size_t value) {
  MultipartLimits l;
  l.*field = value;
  return l;
}

TEST(MultipartTest, RefusesBodiesThatAreNotWholeForms) {
  // An opened part whose header section is complete, so whatever a case appends is content.
  const std::string a = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  const std::string closing = "multipart: body ends before the closing boundary";
  // Some rows turn on exact counts. "X: " and 8190 letters make 8193 bytes, one over the default
  // of 8192. With maxParts at 1, the second part is refused before its header is read. The memory
  // row counts the 40 bytes of the header line as well as the 100 of content, 140 against 99.
  const BadCase cases[] = {
      {"json body",
       "application/json",
       "{\"a\":1}",
       {},
       "request Content-Type isn't multipart/form-data"},
      {"no content type", "", "x", {}, "request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", a, {}, "no multipart boundary param in Content-Type"},
      {"empty boundary",
       "multipart/form-data; boundary=\"\"",
       a,
       {},
       "no multipart boundary param in Content-Type"},
      {"empty body", kType, "", {}, "multipart: boundary line not found"},
      {"boundary never appears",
       kType,
       "{\"a\":1}\r\n--XyZW\r\n",
       {},
       "multipart: boundary line not found"},
      {"truncated in header",
       kType,
       "--XyZ\r\nContent-Disposition: form-da",
       {},
       "multipart: body ends inside a part header"},
      {"truncated in content", kType, a + "abc", {}, closing},
      {"boundary never closes", kType, a + "abc\r\n" + a + "def\r\n", {}, closing},
      {"ends right after a delimiter", kType, a + "abc\r\n--XyZ", {}, closing},
      {"header line of 1 MiB",
       kType,
       "--XyZ\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       {},
       "multipart: part header line too long"},
      {"header line just over the bound",
       kType,
       "--XyZ\r\nX: " + std::string(8190, 'a') + "\r\n\r\n\r\n--XyZ--",
       {},
       "multipart: part header line too long"},
      {"too many header lines", kType, "--XyZ\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n\r\n--XyZ--",
       with(&MultipartLimits::maxHeaderLines, 2), "multipart: too many header lines in a part"},
      {"too many parts", kType, a + "1\r\n" + a + "2\r\n--XyZ--",
       with(&MultipartLimits::maxParts, 1), "multipart: too many parts"},
      {"fields over the memory bound", kType, a + std::string(100, 'x') + "\r\n--XyZ--",
       with(&MultipartLimits::maxMemory, 99), "multipart: message too large"},
      {"header line without colon",
       kType,
       "--XyZ\r\nno colon here\r\n\r\n\r\n--XyZ--",
       {},
       "multipart: malformed part header line"},
      {"junk after a delimiter",
       kType,
       a + "1\r\n--XyZ junk\r\n\r\n\r\n--XyZ--",
       {},
       "multipart: malformed boundary line"},
  };
  for (const auto& bad : cases) {
    auto c = read(bad.body, bad.contentType, bad.limits);
    EXPECT_EQ(c.error, bad.error) << bad.what;
  }
}

TEST(MultipartTest, HeaderLineAtTheBoundIsAccepted) {
  // Exactly 8192 bytes without the line break. The reader has to allow one byte more while
  // scanning, since the "\r" is still attached then, and checks the length again once it is
  // removed.
  std::string line = "X: " + std::string(8192 - 3, 'a');
  auto c = read("--XyZ\r\n" + line +
                "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--");
  EXPECT_EQ(c.error, "");
}

TEST(MultipartTest, CanonicalHeaderNames) {
  // The last two names aren't tokens and must come back unchanged, not partly capitalised.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-DISPOSITION", "Content-Disposition"},
      {"x-a-b", "X-A-B"},
      {"has space", "has space"},
      {"bad:char", "bad:char"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderName(in), want) << in;
}

TEST(MultipartTest, ParsesMediaTypeParameters) {
  std::string type;
  std::map<std::string, std::string> p;
  // Type and parameter names are lower-cased, the escaped quote is unescaped, and the trailing ";"
  // is accepted.
  ASSERT_TRUE(parseMediaType("Form-Data; NAME=\"fi\\\"le\"; filename=a.txt;", type, p));
  EXPECT_EQ(type, "form-data");
  EXPECT_EQ(p["name"], "fi\"le");
  EXPECT_EQ(p["filename"], "a.txt");
  // A repeated parameter, an unclosed quote, a missing subtype and an empty value each fail the
  // whole parse.
  EXPECT_FALSE(parseMediaType("form-data; name=a; name=b", type, p));
  EXPECT_FALSE(parseMediaType("form-data; name=\"open", type, p));
  EXPECT_FALSE(parseMediaType("text/", type, p));
  EXPECT_FALSE(parseMediaType("", type, p));
}

}  // namespace
}  // namespace httpserver
