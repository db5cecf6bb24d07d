#pragma once
// A running server for end-to-end tests: a fresh working directory with the three configuration
// files, the mock of the outside services on a free port, and the built server listening on
// another free port. Header-only so that each test binary can use it as it is.
#include <boost/json.hpp>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"
#include "wechat_client.hpp"

namespace testsupport {

// The mock of the platform, the map service and the CRM (tools/mock-platform).
class MockServices {
 public:
  MockServices(const TempDir& dir, const std::string& crmUser, const std::string& crmPass)
      : portFile_(dir.file("mock.port")),
        process_("mock", builtBinary("tools/mock-platform/mock-platform"),
                 {"--port", "0", "--port-file", portFile_, "--crm-user", crmUser, "--crm-pass",
                  crmPass, "--exit-with-parent"},
                 dir.path()) {
    waitUntil([this] { return !readFile(portFile_).empty(); });
    port_ = std::atoi(readFile(portFile_).c_str());
    waitForPort(port_);
  }
  int port() const { return port_; }
  const Process& process() const { return process_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request the mock received, in arrival order.
  boost::json::array requests() const {
    auto r = httpGet(origin() + "/_mock/requests");
    return boost::json::parse(r.body).as_array();
  }
  // The recorded requests whose target holds `part`.
  std::vector<boost::json::object> requestsTo(const std::string& part) const {
    std::vector<boost::json::object> out;
    for (const auto& v : requests()) {
      const auto& o = v.as_object();
      if (std::string(o.at("target").as_string()).find(part) != std::string::npos) {
        out.push_back(o);
      }
    }
    return out;
  }

 private:
  std::string portFile_;
  Process process_;
  int port_ = 0;
};

struct ServerSettings {
  // The account in server_config.json.
  Account account{"tok", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", "wxappid", "app-secret",
                  "gh_account"};
  std::string crmBaseURL;  // the CRM's site address
  std::string crmUser = "crm-user";
  std::string crmPass = "crm-pass-S3cret";
  std::string platformAPIBase;  // the platform's origin (and the static map service's)
  std::string mapPageBase;      // the map page origin; the platform's origin when empty
  std::string attachmentDir;    // CRMAttachmentDir
  std::string frontEndDir;      // FrontEndDir
  std::string frontEndOrigin = "http://front.test:4200";
  std::string tmpDir;       // TMPDIR of the server (downloads)
  std::string extraDeploy;  // more members of deploy_config.json, each followed by ","
  std::string adminListen;  // AdminListen: off unless a test asks for it

  // A server that uses `mock` as its platform and CRM.
  static ServerSettings usingMock(const MockServices& mock, const std::string& attachmentDir,
                                  const std::string& frontEndDir) {
    ServerSettings s;
    s.crmBaseURL = mock.origin() + "/";
    s.platformAPIBase = mock.origin();
    s.attachmentDir = attachmentDir;
    s.frontEndDir = frontEndDir;
    return s;
  }
};

// The server binary, started in `dir` with configuration files written from `s`.
class WechatServer {
 public:
  WechatServer(const TempDir& dir, const ServerSettings& s)
      : port_(freePort()), process_(start(dir, s, port_)) {
    up_ = waitForPort(port_);
  }
  bool up() const { return up_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Process& process() { return process_; }
  const Process& process() const { return process_; }
  std::string log() const { return process_.stderrText(); }
  std::string printed() const { return process_.stdoutText(); }
  // The sanitizer's reports in the server's error output (sanitizer builds only), for a final
  // check; "" when there are none.
  std::string sanitizerFindings() const { return sanitizerReport(log()); }

  // The log's lines without their time prefix ("2006/01/02 15:04:05 ").
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::string text = log();
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return out;
  }

  // Writes the three configuration files of `s` into `dir`, serving on `port`.
  static void writeConfigs(const TempDir& dir, const ServerSettings& s, int port) {
    const Account& a = s.account;
    writeFile(dir.file("server_config.json"),
              R"({"Token":")" + a.token + R"(","EncodingAESKey":")" + a.aesKey + R"(","Appid":")" +
                  a.appid + R"(","AppSecret":")" + a.appSecret + R"(","AuthTokenSaveTo":")" +
                  dir.file("token.json") + R"(","PublicAccountID":")" + a.publicAccountID +
                  R"("})");
    writeFile(dir.file("crm_config.json"), R"({"BaseURL":")" + s.crmBaseURL + R"(","UserName":")" +
                                               s.crmUser + R"(","UserPass":")" + s.crmPass +
                                               R"("})");
    std::string mapPage = s.mapPageBase.empty() ? s.platformAPIBase : s.mapPageBase;
    writeFile(dir.file("deploy_config.json"),
              "{" + s.extraDeploy + R"("AdminListen":")" + s.adminListen +
                  R"(","Listen":"127.0.0.1:)" + std::to_string(port) + R"(","PlatformAPIBase":")" +
                  s.platformAPIBase + R"(","StaticMapBase":")" + s.platformAPIBase +
                  R"(","MapPageBase":")" + mapPage + R"(","FrontEndOrigin":")" + s.frontEndOrigin +
                  R"(","FrontEndDir":")" + s.frontEndDir + R"(/","CRMAttachmentDir":")" +
                  s.attachmentDir + R"(/"})");
  }

 private:
  static Process start(const TempDir& dir, const ServerSettings& s, int port) {
    writeConfigs(dir, s, port);
    std::map<std::string, std::string> env;
    if (!s.tmpDir.empty()) env["TMPDIR"] = s.tmpDir;
    return Process("server", builtBinary("src/frame/wechat-server"), {}, dir.path(), env);
  }

  int port_;
  Process process_;
  bool up_ = false;
};

}  // namespace testsupport
