#include "deployment.hpp"

#include <sys/stat.h>

#include <stdexcept>

namespace testsupport {

Deployment::Deployment(DeploymentOptions options) : options_(std::move(options)) {
  useAccount(account);
  serverPort = freePort();
  if (options_.startMock) {
    mock = std::make_unique<MockServices>(dir, options_.crmUser, options_.crmPass);
    mockPort = mock->port();
  }
  writeConfigs();
  if (options_.startServer && !startServer()) {
    throw std::runtime_error("server did not start: " + (server ? server->stderrText() : ""));
  }
}

void Deployment::writeConfigs() {
  writeFile(dir.file("server_config.json"),
            "{\"Token\":\"" + account.token + "\",\"EncodingAESKey\":\"" + account.aesKey +
                "\",\"Appid\":\"" + account.appid + "\",\"AppSecret\":\"" + account.appSecret +
                "\",\"AuthTokenSaveTo\":\"accesstoken.json\",\"PublicAccountID\":\"" +
                account.publicAccountID + "\"}");
  std::string mockBase = "http://127.0.0.1:" + std::to_string(mockPort);
  writeFile(dir.file("crm_config.json"), "{\"BaseURL\":\"" + mockBase + "/crm/\",\"UserName\":\"" +
                                             options_.crmUser + "\",\"UserPass\":\"" +
                                             options_.crmPass + "\"}");
  ::mkdir(frontEndDir().c_str(), 0755);
  ::mkdir(attachmentDir().c_str(), 0700);
  std::map<std::string, std::string> deploy = {
      {"Listen", "\"127.0.0.1:" + std::to_string(serverPort) + "\""},
      {"PlatformAPIBase", "\"" + mockBase + "\""},
      {"StaticMapBase", "\"" + mockBase + "\""},
      {"MapPageBase", "\"http://maps.example\""},
      {"CannedVideoMediaID", "\"CANNED_VIDEO_fake_media_id_0000000000000000\""},
      {"FrontEndOrigin", "\"http://front.example:4200\""},
      {"FrontEndDir", "\"" + frontEndDir() + "/\""},
      {"CRMAttachmentDir", "\"" + attachmentDir() + "/\""},
  };
  for (const auto& [k, v] : options_.deploy) deploy[k] = v;
  std::string json = "{";
  for (const auto& [k, v] : deploy) json += (json.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  writeFile(dir.file("deploy_config.json"), json + "}");
}

bool Deployment::startServer() {
  server = std::make_unique<Process>("server", builtBinary("src/frame/wechat-server"),
                                     std::vector<std::string>{}, dir.path(),
                                     std::map<std::string, std::string>{{"TMPDIR", dir.path()}});
  return waitUntil(
             [&] {
               return !server->running() || waitForPort(serverPort, std::chrono::milliseconds(50));
             },
             std::chrono::seconds(20)) &&
         server->running();
}

std::string Deployment::serverURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(serverPort) + target;
}

std::string Deployment::mockURL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(mockPort) + target;
}

boost::json::array Deployment::mockRequests() const { return mock->requests(); }

void Deployment::mockBehaviour(const std::string& json) const {
  auto r = httpPost(mockURL("/_mock/behaviour"), json, {"Content-Type: application/json"});
  if (r.status != 200) throw std::runtime_error("mock behaviour refused: " + r.body);
}

void Deployment::mockReset() const { httpPost(mockURL("/_mock/reset"), ""); }

std::string Deployment::sanitizerFindings() const {
  std::string found;
  const Process* mockProcess = mock ? &mock->process() : nullptr;
  for (const Process* p : {static_cast<const Process*>(server.get()), mockProcess}) {
    if (!p) continue;
    std::string err = p->stderrText();
    for (const char* marker :
         {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
      auto at = err.find(marker);
      if (at != std::string::npos) found += err.substr(at, 2000) + "\n";
    }
  }
  return found;
}

HttpResponse Deployment::postMessage(const std::string& from, const std::string& type,
                                     const std::string& innerElements) const {
  std::string encrypt;
  std::string body =
      envelopeBody(messageXml(from, account.publicAccountID, type, innerElements), encrypt);
  return httpPost(serverURL(callbackTarget(account, encrypt, from)), body,
                  {"Content-Type: text/xml"});
}

}  // namespace testsupport
