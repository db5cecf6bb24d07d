/*
 * Builds a complete test deployment and gives tests URLs, control of the mock and a way to send
 * signed messages. The constructor works in a fixed order: ports, the mock and the directories
 * come first, because settings() reads adminPort and mockPort as they stand when it is called. The
 * server, or just its configuration files, comes last. The other methods then read those ports and
 * the two owned processes.
 */
#include "deployment.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace testsupport {

Deployment::Deployment(DeploymentOptions options) : options_(std::move(options)) {
  useAccount(account);
  if (options_.adminListener) adminPort = freePort();
  if (options_.startMock) {
    mock = std::make_unique<MockServices>(dir, options_.crmUser, options_.crmPass);
    // Without the mock, mockPort stays 0 and settings() still builds its base URLs with that port.
    mockPort = mock->port();
  }
  ::mkdir(frontEndDir().c_str(), 0755);
  ::mkdir(attachmentDir().c_str(), 0700);
  // This has the same condition as the RepliesFile entry in settings(), so the configuration names
  // the file exactly when it has been written.
  if (!options_.replies.empty()) writeFile(dir.file("replies.json"), options_.replies);
  if (!options_.startServer) {
    // Only the configuration files are written, for a port picked here. The server pointer stays
    // null, though serverURL() already works for a server the test starts itself.
    serverPort = freePort();
    WechatServer::writeConfigs(dir, settings(), serverPort);
    return;
  }
  server = std::make_unique<WechatServer>(dir, settings());
  serverPort = server->port();
  // A throw here still destroys the members already built, in reverse order, so the server and the
  // mock go before the directory they run in.
  if (!server->up()) throw std::runtime_error("server did not start: " + server->log());
}

ServerSettings Deployment::settings() const {
  ServerSettings s;
  s.account = account;
  std::string mockBase = "http://127.0.0.1:" + std::to_string(mockPort);
  s.crmBaseURL = mockBase + "/crm/";
  s.crmUser = options_.crmUser;
  s.crmPass = options_.crmPass;
  s.platformAPIBase = mockBase;
  s.mapPageBase = "http://maps.example";
  s.attachmentDir = attachmentDir();
  s.frontEndDir = frontEndDir();
  s.frontEndOrigin = "http://front.example:4200";
  s.tmpDir = dir.path();
  if (adminPort != 0) s.adminListen = "127.0.0.1:" + std::to_string(adminPort);
  // Pieces are joined as plain text, so each has to end with its own comma.
  s.extraDeploy = R"("CannedVideoMediaID":"CANNED_VIDEO_fake_media_id_0000000000000000",)" +
                  options_.extraDeploy;
  if (!options_.replies.empty()) s.extraDeploy += R"("RepliesFile":"replies.json",)";
  return s;
}

std::string Deployment::serverURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(serverPort) + target;
}

std::string Deployment::mockURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(mockPort) + target;
}

boost::json::array Deployment::mockRequests() const { return mock->requests(); }

std::vector<boost::json::object> Deployment::kfSendBodies(const std::string& user) const {
  std::vector<boost::json::object> out;
  for (const auto& r : mockRequests()) {
    const auto& o = r.as_object();
    std::string target(o.at("target").as_string());
    // rfind from position 0 is a prefix test, so targets carrying a query string after the path
    // match too.
    if (target.rfind("/cgi-bin/message/custom/send", 0) != 0) continue;
    auto body = boost::json::parse(o.at("body").as_string()).as_object();
    if (body.at("touser").as_string() == user) out.push_back(std::move(body));
  }
  return out;
}

void Deployment::mockBehaviour(const std::string& json) const {
  auto r = httpPost(mockURL("/_mock/behaviour"), json, {"Content-Type: application/json"});
  // A transport failure leaves status at 0 and so throws as well.
  if (r.status != 200) throw std::runtime_error("mock behaviour refused: " + r.body);
}

std::string Deployment::adminURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(adminPort) + target;
}

void Deployment::mockReset() const { httpPost(mockURL("/_mock/reset"), ""); }

std::string Deployment::sanitizerFindings() const {
  std::string found = server ? server->sanitizerFindings() : std::string();
  if (mock) found += sanitizerReport(mock->process().stderrText());
  return found;
}

HttpResponse Deployment::postMessage(const std::string& from, const std::string& type,
                                     const std::string& innerElements) const {
  // The envelope is built in its own statement because callbackTarget() needs the value put into
  // encrypt; as arguments of one call, their order of evaluation would not be fixed.
  std::string encrypt;
  std::string body =
      envelopeBody(messageXml(from, account.publicAccountID, type, innerElements), encrypt);
  return httpPost(serverURL(callbackTarget(account, encrypt, from)), body,
                  {"Content-Type: text/xml"});
}

}  // namespace testsupport
