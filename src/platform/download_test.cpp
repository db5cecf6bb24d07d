#include "platform/download.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <regex>

#include "httpclient/http_client.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

std::string enc(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(ContentType2Suffix, BuiltInTableFirstParametersIgnored) {
  struct Case {
    const char* type;
    std::vector<std::string> suffixes;  // any of these
  } cases[] = {
      {"image/png", {".png"}},
      {"image/jpeg", {".jpg"}},
      {"IMAGE/JPEG; charset=binary", {".jpg"}},
      {"image/gif", {".gif"}},
      {"image/svg+xml", {".svg"}},
      {"application/pdf", {".pdf"}},
      {"application/x-javascript", {".js"}},
      {"text/css", {".css"}},
      {"text/xml", {".xml"}},
      {"text/html; charset=utf-8", {".htm", ".html"}},
      {"", {""}},
      {"not a media type", {""}},
      {"image/png; charset", {""}},  // a malformed parameter: does not parse
      {"application/x-no-such-type-zz", {""}},
  };
  for (const auto& c : cases) {
    std::string got = contentType2Suffix(c.type);
    EXPECT_NE(std::find(c.suffixes.begin(), c.suffixes.end(), got), c.suffixes.end())
        << c.type << " -> " << got;
  }
}

class MediaDownloadTest : public testing::PlatformTest {
 protected:
  std::string fileURL(const std::string& query) { return mockBase() + "/_mock/file?" + query; }
  std::string videoJSON(const std::string& url) { return "{\"video_url\":\"" + url + "\"}"; }
};

TEST_F(MediaDownloadTest, SavesTheBodyUnderASuffixForItsContentType) {
  struct Case {
    std::string query;
    std::string contentType;
    std::string suffixPattern;
    std::string body;
    int status = 200;
  } cases[] = {
      {"ct=image%2Fpng&body=PNGBYTES", "image/png", "\\.png", "PNGBYTES"},
      {"ct=image%2Fjpeg&body=JPG", "image/jpeg", "\\.jpg", "JPG"},
      {"body=raw", "", "", "raw"},  // no Content-Type
      {"ct=application%2Fx-no-such-type-zz&body=z", "application/x-no-such-type-zz", "", "z"},
      {"ct=text%2Fhtml&status=404&body=%3Ch1%3Egone%3C%2Fh1%3E", "text/html", "\\.html?",
       "<h1>gone</h1>", 404},  // an error page is saved like any other content
      {"ct=text%2Fhtml&status=503&body=busy", "text/html", "\\.html?", "busy", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    DownloadResult r = saveURL(fileURL(c.query));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_TRUE(std::regex_match(r.tmpFile,
                                 std::regex(tmpDir() + "/wechat_tarvo_[0-9]{9}" + c.suffixPattern)))
        << r.tmpFile;
    EXPECT_EQ(testsupport::readFile(r.tmpFile), c.body);
    EXPECT_EQ(r.status, c.status);
    struct stat st;
    ASSERT_EQ(::stat(r.tmpFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(tmpFiles().size(), std::size(cases));
}

TEST_F(MediaDownloadTest, ShortTextPlainVideoURLIsFollowed) {
  std::string video = fileURL("ct=video%2Fmp4&body=VIDEOBYTES");
  struct Case {
    const char* name;
    std::string extra;
  } cases[] = {{"with Content-Length", ""}, {"chunked, no Content-Length", "&chunked=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadResult r = saveURL(fileURL("ct=text%2Fplain&body=" + enc(videoJSON(video)) + c.extra));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.contentType, "video/mp4");
    EXPECT_EQ(testsupport::readFile(r.tmpFile), "VIDEOBYTES");
    EXPECT_EQ(tmpFiles().size(), 1u);  // the text file was deleted
    ::unlink(r.tmpFile.c_str());
  }
  EXPECT_NE(printed().find("saveing video url: " + video + "\n"), std::string::npos);
}

TEST_F(MediaDownloadTest, VideoURLIsNotFollowedForOtherRepliesThanShortTextPlain) {
  std::string video = fileURL("ct=video%2Fmp4&body=VIDEOBYTES");
  struct Case {
    const char* name;
    std::string query;
    std::string contentType;
  } cases[] = {
      {"charset parameter", "ct=text%2Fplain%3B%20charset%3Dutf-8&body=" + enc(videoJSON(video)),
       "text/plain; charset=utf-8"},
      {"4096 bytes", "ct=text%2Fplain&pad=4096&body=" + enc(videoJSON(video)), "text/plain"},
      {"relative address", "ct=text%2Fplain&body=" + enc(videoJSON("videos/a.mp4")), "text/plain"},
      {"not a video_url object", "ct=text%2Fplain&body=hello", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadResult r = saveURL(fileURL(c.query));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_NE(testsupport::readFile(r.tmpFile).find(
                  c.name == std::string("not a video_url object") ? "hello" : "video_url"),
              std::string::npos);
  }
  EXPECT_TRUE(requestsTo("/_mock/file").size() == std::size(cases));
  EXPECT_EQ(printed(), "");
}

TEST_F(MediaDownloadTest, VideoURLChainIsFollowedAtMostThreeTimes) {
  DownloadResult three = saveURL(mockBase() + "/_mock/chain?n=3");
  EXPECT_EQ(three.err, "");
  EXPECT_EQ(three.contentType, "video/mp4");
  EXPECT_EQ(requestsTo("/_mock/chain").size(), 4u);

  ASSERT_EQ(testsupport::httpPost(mockBase() + "/_mock/reset", "").status, 200);
  DownloadResult five = saveURL(mockBase() + "/_mock/chain?n=5");
  EXPECT_EQ(five.err, "");
  EXPECT_EQ(five.contentType, "text/plain");  // the last file, returned as it is
  EXPECT_NE(testsupport::readFile(five.tmpFile).find("/_mock/chain?n=1"), std::string::npos);
  EXPECT_EQ(requestsTo("/_mock/chain").size(), 4u);
}

TEST_F(MediaDownloadTest, ExtraHeadersGoOnlyToTheFirstRequest) {
  std::string video = fileURL("ct=video%2Fmp4&body=V");
  std::string url = fileURL("ct=text%2Fplain&body=" + enc(videoJSON(video)));
  DownloadResult r = saveURLwithHTTPHeader(
      url, std::map<std::string, std::string>{{"authorization", "Basic Y3JtOnB3"}});
  EXPECT_EQ(r.err, "");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[0].header("Authorization"), "Basic Y3JtOnB3");
  EXPECT_EQ(seen[1].header("Authorization"), "");
  EXPECT_TRUE(logged("saveURL: " + url + "\n"));
}

TEST_F(MediaDownloadTest, CrmDownloadWithBasicAuthentication) {
  std::string url = mockBase() + "/crm/?entryPoint=download&id=abc123";
  DownloadResult ok = saveURLwithHTTPHeader(
      url, std::map<std::string, std::string>{{"Authorization", "Basic Y3JtdXNlcjpjcm1wYXNz"}});
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.contentType, "application/pdf");
  EXPECT_EQ(testsupport::readFile(ok.tmpFile).rfind("%PDF-1.4", 0), 0u);
  DownloadResult denied = saveURLwithHTTPHeader(url, std::nullopt);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(denied.err, "");      // a 401 page is content like any other
  EXPECT_EQ(denied.status, 401);  // for the caller to judge
  EXPECT_NE(testsupport::readFile(denied.tmpFile).find("unauthorized"), std::string::npos);
}

TEST_F(MediaDownloadTest, FailuresReturnErrorsAndLeaveNoFile) {
  std::string down = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x";
  DownloadResult r = saveURL(down);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.status, 0);  // no reply
  EXPECT_EQ(r.tmpFile, "");
  EXPECT_EQ(r.contentType, "");
  EXPECT_TRUE(logged("Fail to get URL: " + down + "\n"));
  EXPECT_TRUE(logged(r.err + "\n"));

  behaviour(R"({"delay_ms":{"/_mock/file":3000}})");
  httpclient::setDefaultTimeoutForTest(std::chrono::milliseconds(200));
  DownloadResult slow = saveURL(fileURL("ct=image%2Fpng&body=x"));
  EXPECT_NE(slow.err, "");
  EXPECT_EQ(slow.tmpFile, "");

  size_t before = logLines().size();
  DownloadResult invalid = saveURL("http://127.0.0.1/\x01");
  EXPECT_NE(invalid.err, "");
  EXPECT_EQ(logLines().size(), before);  // nothing logged for a request that cannot be built
  EXPECT_TRUE(tmpFiles().empty());
}

// A body past MaxDownloadBytes is abandoned: no file is left, the caller sees a failed download
// and one line says why; 0 puts no bound on it.
TEST_F(MediaDownloadTest, ADownloadPastItsBoundIsAbandonedAndLeavesNoFile) {
  const std::string url = fileURL("ct=image%2Fpng&body=0123456789");
  struct Case {
    std::uint64_t bound;
    bool saved;
  } cases[] = {{9, false}, {10, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    testing::changeSettings([&](Settings& s) { s.maxDownloadBytes = c.bound; });
    const std::size_t before = logLines().size();
    DownloadResult r = saveURL(url);
    if (c.saved) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(testsupport::readFile(r.tmpFile), "0123456789");
      ::unlink(r.tmpFile.c_str());
      continue;
    }
    EXPECT_EQ(r.err, "download abandoned: larger than MaxDownloadBytes (9 bytes)");
    EXPECT_EQ(r.tmpFile, "");
    EXPECT_TRUE(tmpFiles().empty());
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), before + 2);  // the reply's description, then the reason
    EXPECT_EQ(lines.back(), r.err + "\n");
  }
}

TEST_F(MediaDownloadTest, StaticMapAddressIsSentAsWritten) {
  const std::string query =
      "center=31.230400,121.473700&markers=color:red|label:S|31.230400,121.473700&zoom=17"
      "&size=1280x2014";
  DownloadResult r = saveURL(mockBase() + "/maps/api/staticmap?" + query);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.contentType, "image/png");
  EXPECT_EQ(testsupport::readFile(r.tmpFile).substr(1, 3), "PNG");
  auto seen = requestsTo("/maps/api/staticmap");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/maps/api/staticmap?" + query);
}

TEST_F(MediaDownloadTest, RedirectIsFollowed) {
  DownloadResult r =
      saveURL(mockBase() + "/_mock/redirect?to=" + enc("/_mock/file?ct=image/gif&body=GIF89a"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.contentType, "image/gif");
  EXPECT_EQ(r.status, 200);  // the status of the reply that was saved, not the redirect's
  EXPECT_EQ(testsupport::readFile(r.tmpFile), "GIF89a");
}

TEST(ReadVideoURL, AcceptsAbsoluteAddressesOnly) {
  testsupport::TempDir dir;
  struct Case {
    const char* content;
    const char* expected;
  } cases[] = {
      {R"({"video_url":"http://v.example/a.mp4"})", "http://v.example/a.mp4"},
      {R"({"VIDEO_URL":"/videos/a.mp4"})", "/videos/a.mp4"},
      {R"({"video_url":"videos/a.mp4"})", ""},
      {R"({"video_url":5})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    testsupport::writeFile(dir.file("v"), c.content);
    EXPECT_EQ(readVideoURL(dir.file("v")), c.expected) << c.content;
  }
  EXPECT_EQ(readVideoURL(dir.file("missing")), "");
}

}  // namespace
}  // namespace platform
