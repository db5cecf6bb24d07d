#pragma once
// A complete deployment for end-to-end tests that talk to the server as the platform does, in a
// fresh temporary working directory: the fake account's configuration files, the mock of the
// outside services (platform, map service, CRM) and the real server, each on a free port.
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support.hpp"
#include "wechat_client.hpp"
#include "wechat_server_fixture.hpp"

namespace testsupport {

// Texts of the server's replies that the end-to-end tests expect: the hint after an echoed text
// and the text a hand-over sends.
inline const std::string kHint = "\n\n关键词 [转接] 将后续信息都转接到 客服";
inline const std::string kHandOver = "未识别的命令，已转接校友会理事会，稍后答复您";

struct DeploymentOptions {
  bool startMock = true;
  bool startServer = true;
  // More members of deploy_config.json, each followed by "," ("\"Key\":value,").
  std::string extraDeploy;
  std::string crmUser = "crm-user";
  std::string crmPass = "FAKE-crm-password";
  bool adminListener = false;  // AdminListen on a free loopback port (adminPort)
  // The text of the owner's reply rules, written to replies.json and set as RepliesFile; "" for
  // none.
  std::string replies;
};

class Deployment {
 public:
  explicit Deployment(DeploymentOptions options = {});

  TempDir dir;
  Account account;
  int serverPort = 0;
  int mockPort = 0;
  int adminPort = 0;  // 0 when the admin listener is off
  std::unique_ptr<MockServices> mock;
  std::unique_ptr<WechatServer> server;

  // The server's settings: the account, the mock's origin and the directories of `dir`.
  ServerSettings settings() const;

  std::string serverURL(const std::string& target) const;
  std::string mockURL(const std::string& target) const;
  std::string adminURL(const std::string& target) const;
  std::string frontEndDir() const { return dir.file("www"); }
  std::string attachmentDir() const { return dir.file("attachments"); }

  // The mock's record of requests, in arrival order, and its control.
  boost::json::array mockRequests() const;
  // The bodies of the customer-service sends the mock received for `user`, in order.
  std::vector<boost::json::object> kfSendBodies(const std::string& user) const;
  void mockBehaviour(const std::string& json) const;
  void mockReset() const;

  // Lines of the server's and the mock's error output that report a sanitizer finding.
  std::string sanitizerFindings() const;

  // POSTs a platform message (the inner elements after the header) from `from`, signed and
  // encrypted as the platform does, and returns the server's answer.
  HttpResponse postMessage(const std::string& from, const std::string& type,
                           const std::string& innerElements) const;

 private:
  DeploymentOptions options_;
};

}  // namespace testsupport
