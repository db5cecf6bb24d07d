// The CRM attachment proxy, end to end: the built server, the mock CRM on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "server_suite.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

long count(const std::vector<std::string>& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

// "Basic " + base64("crm-user:crm-pass-S3cret").
constexpr const char* kBasic = "Basic Y3JtLXVzZXI6Y3JtLXBhc3MtUzNjcmV0";

// A server whose attachment directory is `attachments`, with the mock CRM under /espo/.
class CrmProxy {
 public:
  explicit CrmProxy(const std::string& attachments = {}, bool crmDown = false)
      : running_(options(attachments, crmDown)) {}
  ~CrmProxy() { EXPECT_EQ(running_.sanitizerFindings(), ""); }
  WechatServer& server() { return running_.server; }
  MockServices& mock() { return running_.mock; }
  const std::string& attachments() const { return running_.settings.attachmentDir; }
  std::string tmp() const { return running_.work.file("tmp"); }

 private:
  static ServerWithMockOptions options(const std::string& attachments, bool crmDown) {
    ServerWithMockOptions o;
    o.crmUser = "crm-user";  // the account of kBasic
    o.crmPass = "crm-pass-S3cret";
    o.adjust = [attachments, crmDown](const TempDir& work, const MockServices& mock,
                                      ServerSettings& s) {
      s.crmBaseURL = crmDown ? "http://127.0.0.1:" + std::to_string(freePort()) + "/espo/"
                             : mock.origin() + "/espo/";
      if (!attachments.empty()) s.attachmentDir = attachments;
      fs::create_directories(s.attachmentDir);
      s.tmpDir = work.file("tmp");
      fs::create_directory(s.tmpDir);
    };
    return o;
  }

  ServerWithMock running_;
};

TEST(CrmE2E, FirstRequestDownloadsOnceAndLaterRequestsUseTheCache) {
  CrmProxy proxy;
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  const std::string id = "5f1e-2d_3c";
  const std::string cached = proxy.attachments() + "/crm_attach_" + id;

  auto first = httpGet(server.url("/crmfiles/" + id));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/pdf");
  EXPECT_EQ(first.body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(readFile(cached), first.body);

  auto second = httpGet(server.url("/crmfiles/" + id));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("Content-Type"), "application/pdf");
  EXPECT_EQ(second.body, first.body);

  // A byte range of the cached file.
  auto range = http({"GET", server.url("/crmfiles/" + id), {"Range: bytes=0-3"}, {}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "%PDF");

  auto calls = proxy.mock().requestsTo("entryPoint=download");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::string(calls[0].at("target").as_string()), "/espo/?entryPoint=download&id=" + id);
  EXPECT_EQ(std::string(calls[0].at("headers").at("Authorization").as_string()), kBasic);

  EXPECT_EQ(entries(proxy.attachments()), std::vector<std::string>{"crm_attach_" + id});
  EXPECT_TRUE(entries(proxy.tmp()).empty());  // the download's temporary file was moved
  auto lines = server.logLines();
  EXPECT_EQ(count(lines, "download " + id + " => " + cached), 1) << server.log();
  std::string log = server.log() + server.printed();
  EXPECT_EQ(log.find("crm-pass-S3cret"), std::string::npos);
  EXPECT_EQ(log.find("Y3JtLXVzZXI6Y3JtLXBhc3MtUzNjcmV0"), std::string::npos);
}

TEST(CrmE2E, RefusedIdsNeverReachTheCrmOrTheFileSystem) {
  CrmProxy proxy;
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  // Paths that are not clean are first redirected to their clean form, which is refused too.
  for (const char* path :
       {"/crmfiles/", "/crmfiles/.", "/crmfiles/a/b", "/crmfiles/%2F", "/crmfiles/a%2Fb",
        "/crmfiles/&", "/crmfiles/a&id=b", "/crmfiles/a.b", "/crmfiles/%25"}) {
    HttpRequest request{"GET", server.url(path), {}, {}};
    request.followRedirects = true;
    auto r = http(request);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "not found") << path;
  }
  // One line per path: each reaches the handler exactly once.
  EXPECT_TRUE(waitUntil([&] { return count(server.logLines(), "invalid fileID") >= 9; }));
  EXPECT_EQ(count(server.logLines(), "invalid fileID"), 9) << server.log();
  EXPECT_TRUE(proxy.mock().requestsTo("entryPoint=download").empty());
  EXPECT_TRUE(entries(proxy.attachments()).empty());
}

TEST(CrmE2E, CrmDownAnswersNotFoundAndCachesNothing) {
  CrmProxy proxy({}, /*crmDown=*/true);
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  auto r = httpGet(server.url("/crmfiles/abc"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  EXPECT_TRUE(entries(proxy.attachments()).empty());
}

// An error page is not the attachment: it is answered like an unreachable CRM, nothing is
// cached, and a later request asks the CRM again.
TEST(CrmE2E, AnAnswerThatIsNot2xxIsNotCachedAndIsFetchedAgainLater) {
  CrmProxy proxy;
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  struct Case {
    std::string id;
    int status;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"busy", 503, "text/html", "<html><body>Service Unavailable</body></html>"},
      {"login", 401, "text/html; charset=UTF-8", "<html><form action=\"login\"></form></html>"},
      {"gone", 404, "application/json", "{\"error\":\"Not Found\"}"},
  };
  auto behaviour = [&](const std::string& json) {
    auto r = httpPost(proxy.mock().origin() + "/_mock/behaviour", json,
                      {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    boost::json::object reply{
        {"status", c.status}, {"content_type", c.contentType}, {"body", c.body}};
    behaviour(boost::json::serialize(boost::json::object{{"replies", {{"/espo/", reply}}}}));
    const std::string cached = proxy.attachments() + "/crm_attach_" + c.id;

    auto refused = httpGet(server.url("/crmfiles/" + c.id));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "not found");
    EXPECT_FALSE(fileExists(cached));
    EXPECT_TRUE(entries(proxy.tmp()).empty());  // the error page's file is gone too
    const std::string line = "download " + c.id + " failed: CRM status " + std::to_string(c.status);
    EXPECT_TRUE(waitUntil([&] { return count(server.logLines(), line) >= 1; })) << server.log();
    EXPECT_EQ(count(server.logLines(), line), 1);

    behaviour(R"({"replies":{}})");  // the CRM has recovered
    auto served = httpGet(server.url("/crmfiles/" + c.id));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Type"), "application/pdf");
    EXPECT_EQ(served.body.rfind("%PDF-", 0), 0u);
    EXPECT_EQ(readFile(cached), served.body);
    EXPECT_EQ(proxy.mock().requestsTo("&id=" + c.id).size(), 2u);
  }
}

TEST(CrmE2E, AnIdTooLongForAFileNameIsNotFound) {
  CrmProxy proxy;
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  auto r = httpGet(server.url("/crmfiles/" + std::string(300, 'a')));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  EXPECT_TRUE(proxy.mock().requestsTo("entryPoint=download").empty());  // it could not be kept
  EXPECT_TRUE(entries(proxy.attachments()).empty());
  EXPECT_TRUE(entries(proxy.tmp()).empty());
}

TEST(CrmE2E, AttachmentDirectoryOnAnotherFileSystem) {
  // /dev/shm is usually a file system of its own, so the download cannot simply be renamed.
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  TempDir attachments;  // only for a unique name
  std::string dir = "/dev/shm/" + fs::path(attachments.path()).filename().string();
  CrmProxy proxy(dir);
  auto& server = proxy.server();
  ASSERT_TRUE(server.up()) << server.log();
  auto r = httpGet(server.url("/crmfiles/xdev"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"crm_attach_xdev"});
  EXPECT_EQ(readFile(dir + "/crm_attach_xdev"), r.body);
  EXPECT_TRUE(entries(proxy.tmp()).empty());
  fs::remove_all(dir);
}

}  // namespace
