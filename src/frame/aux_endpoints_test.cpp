/*
 * Calls the functions beneath the handlers directly, without a server or an event loop. The upload
 * tests share a fixture that gives each test a fresh directory and collects the printed text, so
 * they can compare the answer, the output and the files left behind. The cookie tests use a fixed
 * time and set the zone, which makes the expected texts exact. TZ and config::Deploy belong to the
 * whole process, so tests that change them put the old values back.
 */
#include "frame/aux_endpoints.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "config/config.hpp"

namespace frame {

using httpserver::Request;
using httpserver::Response;
namespace http = boost::beast::http;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The boundary must match the "--B0und" lines written out in the bodies below.
constexpr const char* kType = "multipart/form-data; boundary=B0und";

// The name goes in unescaped, so it must hold no quote. The line break before the closing boundary
// belongs to the delimiter, not to `content`.
std::string fileBody(const std::string& fileName, const std::string& content) {
  return "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n--B0und--\r\n";
}

// Gives "" for a file that cannot be opened, so a missing file and an empty one look alike here.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An upload directory of its own, the spooled body, and what the upload printed.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "upload-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `dir_` is taken from
    // it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    base::setOutputSinkForTest([this](base::Stream s, std::string_view text) {
      // Other streams are left out, so log lines cannot disturb the exact comparisons.
      if (s == base::Stream::print) printed_ += text;
    });
  }
  void TearDown() override {
    // The sink holds `this` and must be gone before the fixture is destroyed.
    base::setOutputSinkForTest(nullptr);
    fs::remove_all(dir_);
  }

  Response upload(const std::string& body, const std::string& type = kType) {
    // Beside the directory, not in it, so that entries() lists just what the upload left.
    std::string spool = dir_ + ".body";
    // The temporary stream is closed at the end of this statement, so the body is complete on disk
    // before saveUpload reads it.
    std::ofstream(spool, std::ios::binary) << body;
    Response r = saveUpload(spool, type, dir_);
    fs::remove(spool);
    return r;
  }

  // Names starting with "." are listed too, so a private file left behind would fail the
  // comparisons. The order is unspecified, which does not matter while tests expect at most one
  // name.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  std::string dir_;
  std::string printed_;
};

TEST_F(UploadTest, SavesTheFilePartWholeAndAnswersWithItsHeader) {
  std::string content(300000, 'x');
  // One letter short of the delimiter "\r\n--B0und", so these bytes must be kept as content.
  content += "\r\n--B0un";
  Response r = upload(fileBody("../../a.txt", content));
  EXPECT_EQ(r.msg.result(), http::status::ok);
  // The header is echoed as it was sent, "../../" included, though the file is stored under the
  // last component.
  EXPECT_EQ(r.msg.body(),
            "map[Content-Disposition:[form-data; name=\"file\"; filename=\"../../a.txt\"] "
            "Content-Type:[text/plain]]");
  EXPECT_EQ(entries(), std::vector<std::string>{"wechat_tarvo_a.txt"});
  EXPECT_EQ(slurp(dir_ + "/wechat_tarvo_a.txt"), content);
  // The umask can be read only by setting it, so the old value is put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/wechat_tarvo_a.txt").c_str(), &st), 0);
  // With a umask of 022, for example, 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(printed_, "");
}

TEST_F(UploadTest, RefusesFileNamesWithoutALastComponent) {
  for (const char* name : {"/", "..", ".", "a/..", "dir/", ""}) {
    printed_.clear();
    std::string body = fileBody(name, "data");
    if (std::string(name).empty()) {  // an empty file name makes the part an ordinary field
      upload(body);
      EXPECT_EQ(printed_, "http: no such file\n");
      continue;
    }
    Response r = upload(body);
    EXPECT_EQ(r.msg.result(), http::status::ok) << name;
    EXPECT_EQ(r.msg.body().rfind("map[Content-Disposition:", 0), 0u) << name;
    EXPECT_NE(printed_.find("invalid upload file name"), std::string::npos) << name;
    // A refused name is turned down before the private file is created, so not even that may
    // remain.
    EXPECT_TRUE(entries().empty()) << name;
  }
}

TEST_F(UploadTest, FormsThatCannotBeReadLeaveTheTargetUntouched) {
  // An earlier upload under the same name, which a failed one must not replace or shorten.
  std::ofstream(dir_ + "/wechat_tarvo_keep.txt") << "old";
  const std::string whole = fileBody("keep.txt", std::string(100000, 'n'));
  // The ending "\r\n--B0und--\r\n" has 13 bytes, so cutting 12 leaves the full content and a lone
  // "\r" with no closing boundary. Half of the body ends among the n's.
  const std::pair<std::string, std::string> cases[] = {
      {"truncated after the content", whole.substr(0, whole.size() - 12)},
      {"truncated in the content", whole.substr(0, whole.size() / 2)},
      {"header line of 1 MiB",
       "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.txt\"\r\nX: " +
           std::string(1 << 20, 'h') + "\r\n\r\nnew\r\n--B0und--"},
      {"no boundary line", "{\"json\": true}"},
  };
  for (const auto& [what, body] : cases) {
    printed_.clear();
    Response r = upload(body);
    EXPECT_EQ(r.msg.result(), http::status::ok) << what;
    EXPECT_EQ(r.msg.body(), "") << what;
    // rfind from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(printed_.rfind("multipart: ", 0), 0u) << what << ": " << printed_;
    EXPECT_EQ(entries(), std::vector<std::string>{"wechat_tarvo_keep.txt"}) << what;
    EXPECT_EQ(slurp(dir_ + "/wechat_tarvo_keep.txt"), "old") << what;
  }
}

TEST_F(UploadTest, RequestsWithoutAFilePartPrintTheErrorAndAnswerEmpty) {
  // The first two types fail before the body matters. With the third the form reads well, but its
  // file part belongs to the field "other".
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", "request Content-Type isn't multipart/form-data\n"},
      {"multipart/form-data", "no multipart boundary param in Content-Type\n"},
      {kType, "http: no such file\n"},
  };
  for (const auto& [type, error] : cases) {
    printed_.clear();
    std::string body =
        "--B0und\r\nContent-Disposition: form-data; name=\"other\"; filename=\"a\"\r\n\r\nx\r\n"
        "--B0und--";
    Response r = upload(body, type);
    EXPECT_EQ(r.msg.result(), http::status::ok);
    EXPECT_EQ(r.msg.body(), "");
    EXPECT_EQ(printed_, error);
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(UploadTest, TargetThatCannotBeCreatedKeepsTheHeaderAnswer) {
  // Never created, so opening the private file fails.
  std::string missing = dir_ + "/missing";
  // The spool may lie inside `dir_` here because entries() is not checked; TearDown removes it.
  std::string spool = dir_ + "/body";
  std::ofstream(spool, std::ios::binary) << fileBody("a.txt", "data");
  Response r = saveUpload(spool, kType, missing);
  EXPECT_EQ(r.msg.body().rfind("map[", 0), 0u);
  // The message names the target rather than the private file.
  EXPECT_EQ(printed_, "open " + missing + "/wechat_tarvo_a.txt: No such file or directory\n");
}

TEST(UploadTargetTest, LastPathComponentInTheUploadDirectory) {
  EXPECT_EQ(uploadTarget("a.txt"), "/tmp/wechat_tarvo_a.txt");
  EXPECT_EQ(uploadTarget("../../x"), "/tmp/wechat_tarvo_x");
  EXPECT_EQ(uploadTarget("/etc/passwd"), "/tmp/wechat_tarvo_passwd");
  // Dots within a name are fine; just the exact components "." and ".." are refused.
  EXPECT_EQ(uploadTarget("a..b"), "/tmp/wechat_tarvo_a..b");
  for (const char* refused : {"", "/", ".", "..", "x/..", "x/"}) {
    EXPECT_EQ(uploadTarget(refused), "") << refused;
  }
}

// Local time texts under a fixed zone, restored afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // An unset TZ is kept apart from an empty one, because the two can mean different zones.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // tzset makes the C library take up the new TZ; a local time conversion need not read the
  // variable again by itself.
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

// 2009-11-10 23:00:00.5 UTC; the cookies expire 3650 days later.
const base::SystemTime kNow = base::SystemTime{1257894000s} + 500ms;
// 3650 days end two days short of ten years because 2012 and 2016 are leap years: 10 November 2009
// leads to 8 November 2019.
const base::SystemTime kExpires = kNow + kCookieLifetime;

// Collects repeated fields in message order, where a lookup by name would show just the first.
std::vector<std::string> values(const Response& r, http::field f) {
  std::vector<std::string> out;
  for (const auto& field : r.msg) {
    if (field.name() == f) out.emplace_back(field.value());
  }
  return out;
}

TEST_F(ZoneTest, EchoAnswerHasItsHeadersCookieAndBody) {
  // At +0800, 23:00 UTC becomes 07:00 on the next day in the cookie's value, while Expires stays
  // in GMT.
  zone("Asia/Shanghai");
  Response r = echoResponse(kExpires, kNow);
  const auto& m = r.msg;
  EXPECT_EQ(m.result(), http::status::ok);
  EXPECT_EQ(m[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(m[http::field::access_control_allow_origin], config::Deploy.FrontEndOrigin);
  EXPECT_EQ(m[http::field::access_control_allow_headers], "Authorziation11,Authorziation12");
  EXPECT_EQ(m[http::field::access_control_allow_credentials], "true");
  EXPECT_EQ(m[http::field::access_control_expose_headers], "Set-Cookie,myheader,*");
  EXPECT_EQ(m["myheader"], "myheader-data");
  EXPECT_EQ(values(r, http::field::set_cookie),
            std::vector<std::string>{
                "username=2009-11-11 07:00:00.5 +0800 CST; Expires=Fri, 08 Nov 2019 23:00:00 GMT"});
  EXPECT_EQ(m.body(), "{\"status\":\"OK\"}");
}

TEST_F(ZoneTest, RegistrationSetsTwoCookiesInOrderAndRedirects) {
  zone("UTC");
  config::DeploySettings saved = config::Deploy;
  config::Deploy.FrontEndOrigin = "http://front.example:4200";
  config::Deploy.RegistrationSignature = "sig";
  for (http::verb method : {http::verb::get, http::verb::post}) {
    Request request;
    request.msg.method(method);
    Response r = registrationResponse(request, kExpires, kNow);
    EXPECT_EQ(r.msg.result(), http::status::temporary_redirect);
    EXPECT_EQ(r.msg[http::field::location], "http://front.example:4200/#pages/charts/chartist-js");
    EXPECT_EQ(values(r, http::field::set_cookie),
              (std::vector<std::string>{
                  "username=2009-11-10 23:00:00.5 +0000 UTC; Expires=Fri, 08 Nov 2019 23:00:00 GMT",
                  "signature=sig; Expires=Fri, 08 Nov 2019 23:00:00 GMT"}));
    // Both methods get the redirect, but the note with the link is expected for GET alone.
    bool get = method == http::verb::get;
    EXPECT_EQ(r.msg.body().find("http://front.example:4200/#pages/charts/chartist-js") !=
                  std::string::npos,
              get);
  }
  config::Deploy = saved;
}

TEST(DomainVerifyTest, RouteAndBodyComeFromTheToken) {
  config::DeploySettings saved = config::Deploy;
  config::Deploy.DomainVerifyToken = "AbCd1234EfGh5678";
  EXPECT_EQ(domainVerifyRoute(), "/MP_verify_AbCd1234EfGh5678.txt");
  config::Deploy = saved;
  // Expects the token in force before the test, so changing that setting means changing this line
  // too.
  EXPECT_EQ(domainVerifyRoute(), "/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt");
}

}  // namespace
}  // namespace frame
