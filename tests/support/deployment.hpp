#pragma once
// A complete deployment for end-to-end tests, in a fresh temporary working directory: the fake
// account's configuration files, the mock of the outside services (platform, map service, CRM)
// on a free loopback port, and the real server binary on another.
#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "support.hpp"
#include "wechat_client.hpp"
#include "wechat_server_fixture.hpp"

namespace testsupport {

struct DeploymentOptions {
  bool startMock = true;
  bool startServer = true;
  // Extra or replaced keys of deploy_config.json (JSON values as text, e.g. "\"http://x\"").
  std::map<std::string, std::string> deploy;
  std::string crmUser = "crm-user";
  std::string crmPass = "FAKE-crm-password";
};

class Deployment {
 public:
  explicit Deployment(DeploymentOptions options = {});

  TempDir dir;
  Account account;
  int serverPort = 0;
  int mockPort = 0;
  std::unique_ptr<MockServices> mock;
  std::unique_ptr<Process> server;

  // Writes the three configuration files and the front-end and attachment directories.
  void writeConfigs();
  // Starts the server and waits until it accepts connections (false if it exited first).
  bool startServer();

  std::string serverURL(const std::string& target) const;
  std::string mockURL(const std::string& target) const;
  std::string frontEndDir() const { return dir.file("www"); }
  std::string attachmentDir() const { return dir.file("attachments"); }

  // The mock's record of requests, in arrival order, and its control.
  boost::json::array mockRequests() const;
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
