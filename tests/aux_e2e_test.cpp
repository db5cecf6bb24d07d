// The auxiliary endpoints, end to end: upload, request echo, domain verification and the
// registration landing against the built server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "server_suite.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Given to the server as its front-end origin and expected back in the Access-Control-Allow-Origin
// header and in the redirect's address.
constexpr const char* kOrigin = "http://front.test:4200";

// One server for the whole suite: the endpoints keep no state.
class AuxE2E : public ServerSuite<AuxE2E> {
 public:
  static ServerWithMockOptions options() {
    ServerWithMockOptions o;
    o.adjust = [](const TempDir&, const MockServices&, ServerSettings& s) {
      s.frontEndOrigin = kOrigin;
    };
    return o;
  }

 protected:
  // Removing a file that was not created is no error for fs::remove, so tests that expect no file
  // can register their target too.
  void TearDown() override {
    for (const auto& t : targets_) fs::remove(t);
  }

  // A file name of this test run, and its upload target (removed after the test).
  std::string uniqueName(const std::string& stem) {
    // The process id keeps parallel runs apart and the random number keeps names within one run
    // apart: process 4121 drawing 77 turns "a.txt" into "e2e-4121-77-a.txt".
    static std::mt19937 rng{std::random_device{}()};
    std::string name =
        "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rng()) + "-" + stem;
    // Noted before the upload happens, so the file is removed even when the test stops at a failed
    // assertion.
    targets_.push_back("/tmp/wechat_tarvo_" + name);
    return name;
  }

  // Builds a form with an ordinary field ahead of the file, so the server has to get past one part
  // to reach the other. The line break before the closing boundary belongs to the boundary, not to
  // the content, which is why the saved file is expected without it.
  static HttpResponse upload(const std::string& fileName, const std::string& content) {
    std::string body =
        "--Bnd7\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
        "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
        fileName + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--Bnd7--\r\n";
    return postForm(body);
  }
  // Takes the body as it is, so that broken forms can be sent as well; the boundary named here has
  // to match the "--Bnd7" lines in the bodies.
  static HttpResponse postForm(const std::string& body) {
    return httpPost(server_->url("/upload"), body,
                    {"Content-Type: multipart/form-data; boundary=Bnd7"});
  }
  // Polls, because the server's output may be seen later than its answer. The added line break
  // ties the match to the end of a line, while text in front of it is allowed.
  bool printedLine(const std::string& line) {
    return waitUntil([&] { return server_->printed().find(line + "\n") != std::string::npos; });
  }

  std::vector<std::string> targets_;
};

TEST_F(AuxE2E, UploadSavesTheFileAndAnswersWithThePartHeader) {
  std::string name = uniqueName("a.txt");
  auto r = upload(name, "first content, the longer one");
  EXPECT_EQ(r.status, 200);
  // The answer is the header of the file part alone, with the file name as it was sent; the "note"
  // field does not appear.
  EXPECT_EQ(r.body, "map[Content-Disposition:[form-data; name=\"file\"; filename=\"" + name +
                        "\"] Content-Type:[text/plain]]");
  EXPECT_EQ(readFile("/tmp/wechat_tarvo_" + name), "first content, the longer one");

  // The second content is shorter on purpose. Written over the old file without cutting it, it
  // would leave "short content, the longer one".
  r = upload(name, "short");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile("/tmp/wechat_tarvo_" + name), "short");
}

TEST_F(AuxE2E, UploadKeepsOnlyTheLastPathComponent) {
  std::string name = uniqueName("x");
  // Used as sent, the name would lead out of /tmp; the file has to appear under the plain prefix
  // with the directories dropped.
  auto r = upload("../../" + name, "data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile("/tmp/wechat_tarvo_" + name), "data");
}

TEST_F(AuxE2E, UploadWithoutAFormPrintsTheErrorAndAnswersEmpty) {
  auto r =
      httpPost(server_->url("/upload"), R"({"file":"a.txt"})", {"Content-Type: application/json"});
  // The status is 200 although the form was unusable; the error shows only in the empty body and
  // in the printed line.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(printedLine("request Content-Type isn't multipart/form-data"));
}

TEST_F(AuxE2E, UploadRefusesNamesWithoutALastComponent) {
  // "/" has nothing after its last slash, and the other two end in "..", which names a directory.
  // The header of the part is still sent back for each of them.
  for (const char* name : {"/", "..", "dir/.."}) {
    auto r = upload(name, "data");
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body.rfind("map[Content-Disposition:[", 0), 0u) << name;
  }
  EXPECT_TRUE(printedLine("invalid upload file name: no name after the last \"/\""));
}

TEST_F(AuxE2E, BrokenFormsLeaveNoFileBehind) {
  std::string name = uniqueName("broken");
  std::string head =
      "--Bnd7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
  // Each case pairs the expected error with a body that causes it. The first two break off after
  // the file part has begun, once in its content and once in a header line of more than 1048576
  // characters, so a partly written file would be possible; the third never reaches a part.
  const std::pair<const char*, std::string> cases[] = {
      {"multipart: body ends before the closing boundary", head + "\r\n" + "partial content"},
      {"multipart: part header line too long",
       head + "X-Long: " + std::string(1 << 20, 'h') + "\r\n\r\ncontent\r\n--Bnd7--"},
      {"multipart: boundary line not found", "no boundary anywhere"},
  };
  for (const auto& [error, body] : cases) {
    auto r = postForm(body);
    EXPECT_EQ(r.status, 200) << error;
    EXPECT_EQ(r.body, "") << error;
    EXPECT_TRUE(printedLine(error)) << error;
    EXPECT_FALSE(fileExists("/tmp/wechat_tarvo_" + name)) << error;
  }
}

TEST_F(AuxE2E, ConcurrentUploadsOfOneNameNeverMix) {
  std::string name = uniqueName("race.bin");
  // The two contents differ in letter and in length, 4194304 against 3145728 bytes, so both
  // interleaved writes and a leftover tail would match neither.
  const std::string a(4 << 20, 'a');
  const std::string b(3 << 20, 'b');
  // Repeated because the outcome depends on timing; from the second round on, the uploads also
  // replace an existing file.
  for (int round = 0; round < 8; ++round) {
    std::thread first([&] { EXPECT_EQ(upload(name, a).status, 200); });
    std::thread second([&] { EXPECT_EQ(upload(name, b).status, 200); });
    first.join();
    second.join();
    // Read after both threads have finished. Either upload may win, but the file has to be one of
    // them as a whole.
    std::string saved = readFile("/tmp/wechat_tarvo_" + name);
    EXPECT_TRUE(saved == a || saved == b) << "round " << round << ": " << saved.size() << " bytes";
  }
}

// The Unix time of an HTTP date ("Fri, 08 Nov 2019 23:00:00 GMT").
long long httpDateSeconds(const std::string& text) {
  std::tm tm{};
  // GMT is matched as plain text and sets no zone, hence timegm(), which reads the fields as UTC,
  // where mktime() would apply the local zone. The -1 for an unreadable date lies below the lower
  // bounds used in the tests, so it fails them.
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
  return timegm(&tm);
}

// The current Unix second from the fine clock the server also reads: time() reads a coarser
// one, which can still show the previous second when the server is already in the next.
long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `before` and `after` are read around the request, so the server's own clock reading lies between
// them. With 1000 and 1001, an expiry from 315361000 to 315361001 is accepted.
void expectEchoAnswer(const HttpResponse& r, long long before, long long after) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"OK\"}");
  const std::pair<const char*, std::string> headers[] = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"Access-Control-Allow-Origin", kOrigin},
      {"Access-Control-Allow-Headers", "Authorziation11,Authorziation12"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Expose-Headers", "Set-Cookie,myheader,*"},
      {"myheader", "myheader-data"},
  };
  for (const auto& [name, value] : headers) {
    // Compares the full list of values, so a header sent twice fails just like a missing one.
    EXPECT_EQ(r.headerValues(name), std::vector<std::string>{value}) << name;
  }
  auto cookies = r.headerValues("Set-Cookie");
  // A failed ASSERT leaves only this helper, not the test that called it, but it protects the
  // access to cookies[0] below.
  ASSERT_EQ(cookies.size(), 1u);
  std::smatch m;
  // The optional fraction has up to nine digits and may not end in zero: ".5" fits and ".50" does
  // not. Group 2 is the expiry date.
  static const std::regex form(
      R"(^username=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} [A-Za-z0-9+-]+; Expires=(.+)$)");
  ASSERT_TRUE(std::regex_match(cookies[0], m, form)) << cookies[0];
  long long expires = httpDateSeconds(m[2]);
  EXPECT_GE(expires, before + 315360000) << cookies[0];
  EXPECT_LE(expires, after + 315360000) << cookies[0];
}

TEST_F(AuxE2E, EchoAnswersWithItsHeadersCookieAndLogsTheRequestCookies) {
  // The method is part of the first cookie's name, so the OPTIONS round cannot be satisfied by log
  // lines that the GET round left behind.
  for (const char* method : {"GET", "OPTIONS"}) {
    long long before = nowSeconds();
    auto r = http({method,
                   server_->url("/dumprequest?x=1"),
                   {"Cookie: c1" + std::string(method) + "=v1; c2=\"v 2\""},
                   {}});
    long long after = nowSeconds();
    expectEchoAnswer(r, before, after);
    // The cookies' names and values, each on a line of its own, in the request's order.
    std::vector<std::string> want{"c1" + std::string(method), "v1", "c2", "v 2"};
    // std::search wants the four lines next to each other and in this order. The quotes around the
    // second value are gone in the log.
    EXPECT_TRUE(waitUntil([&] {
      auto lines = server_->logLines();
      return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
    })) << server_->log();
    // The request line is printed with its own carriage return, so that has to be part of the
    // expected text.
    EXPECT_TRUE(printedLine(std::string(method) + " /dumprequest?x=1 HTTP/1.1\r"));
  }
}

TEST_F(AuxE2E, DomainVerificationAnswersTheToken) {
  auto r = httpGet(server_->url("/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt"));
  EXPECT_EQ(r.status, 200);
  // The body is the part of the file name between "MP_verify_" and ".txt", with no line break
  // after it.
  EXPECT_EQ(r.body, "Tz8Wn3Qy5Rv1Hd7K");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(AuxE2E, RegistrationLandingSetsTwoCookiesAndRedirects) {
  const std::string location = std::string(kOrigin) + "/#pages/charts/chartist-js";
  for (const char* method : {"GET", "POST"}) {
    long long before = nowSeconds();
    auto r = http({method, server_->url("/profile_newly_register"), {}, {}});
    long long after = nowSeconds();
    EXPECT_EQ(r.status, 307) << method;
    EXPECT_EQ(r.header("Location"), location) << method;
    auto cookies = r.headerValues("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u) << method;
    EXPECT_EQ(cookies[0].rfind("username=", 0), 0u) << cookies[0];
    std::smatch m;
    static const std::regex form(R"(^signature=qlmrf; Expires=(.+)$)");
    ASSERT_TRUE(std::regex_match(cookies[1], m, form)) << cookies[1];
    // Both cookies have to carry the same expiry text, so checking the date of one against the
    // clock covers the other.
    EXPECT_EQ(cookies[0].substr(cookies[0].find("; Expires=")), "; Expires=" + m[1].str());
    long long expires = httpDateSeconds(m[1]);
    EXPECT_GE(expires, before + 315360000);
    EXPECT_LE(expires, after + 315360000);
    bool get = std::string(method) == "GET";
    // Only the answer to GET carries a link to the new address in its body; for POST the link must
    // be absent.
    EXPECT_EQ(r.body.find("href=\"" + location + "\"") != std::string::npos, get) << r.body;
  }
}

}  // namespace
