// The server process: reads its configuration, registers the routes and serves HTTP until it is
// killed. Without arguments it does just that; "--check" runs the set-up check instead.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "config/config.hpp"
#include "conversation/session_manager.hpp"
#include "crm/crm_attachment.hpp"
#include "frame/admin.hpp"
#include "frame/routes.hpp"
#include "frame/service_notify.hpp"
#include "frame/setup_check.hpp"
#include "httpserver/server.hpp"
#include "metrics/metrics.hpp"
#include "platform/kf.hpp"
#include "platform/templates.hpp"
#include "reply/reply_rules.hpp"
#include "session/file_info.hpp"
#include "session/leftovers.hpp"

namespace {

// Ends start-up after a configuration problem: the problem, the file, exit status 1.
[[noreturn]] void quit(const std::string& error, const char* file) {
  base::logLine(error);
  base::logf("unable to read {}, program quit", file);
  base::flushOutput();
  std::exit(1);
}

void readConfiguration() {
  if (auto error = config::readConfig(); !error.empty()) quit(error, "server_config.json");
  if (auto error = config::readCRMConfig(); !error.empty()) quit(error, "crm_config.json");
  if (auto error = config::readDeployConfig(); !error.empty()) quit(error, "deploy_config.json");
  platform::WechatTemplates();  // built once, from the template ids just read
  // Before anything uses the pool, which is made with the limit in force then.
  if (!base::setBlockingPoolLimit(static_cast<std::size_t>(config::Deploy.BlockingThreads))) {
    base::logf("BlockingThreads not applied: the blocking pool is already in use");
  }
  std::string listenError;
  if (!httpserver::parseListenAddress(config::Deploy.Listen, listenError)) {
    quit("deploy_config.json: Listen: " + listenError, "deploy_config.json");
  }
}

// The temporary files of writes that the previous run did not live to finish (session and
// chat-state records, the token file, moves into the attachment cache): nothing else would ever
// remove them. Runs before anything is written again; one line gives the count.
void removeUnfinishedWrites() {
  std::size_t removed = session::removeUnfinishedWrites() +
                        base::removeReplaceLeftoversOf(config::APIConfig.AuthTokenSaveTo) +
                        crm::removeUnfinishedCopies();
  base::logf("removed {} temporary files of unfinished writes", removed);
}

// The account owner's reply rules, when a file is set. A bad file ends start-up with one line
// naming the file, the rule and the field.
std::shared_ptr<const reply::ReplyRules> readReplyRules() {
  if (config::Deploy.RepliesFile.empty()) return nullptr;
  reply::RulesResult result = reply::loadReplyRules(config::Deploy.RepliesFile);
  if (!result.rules) {
    base::logLine(result.error);
    base::flushOutput();
    std::exit(1);
  }
  base::logLine("reply rules read from " + config::Deploy.RepliesFile);
  return result.rules;
}

// The conversation machinery: the session manager's task, then the customer-service agent
// list, which is refreshed before any route but "/" exists.
void startConversations(std::shared_ptr<const reply::ReplyRules> rules) {
  session::watchStoreDirectories();
  conversation::startSessionManager(2048, std::move(rules));
  platform::KFUsers.kfRenewList();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--check") return frame::runSetupCheck();
    std::fputs("usage: wechat-server [--check]\n", stderr);
    return 2;
  }
  readConfiguration();
  auto rules = readReplyRules();
  removeUnfinishedWrites();
  // Filled before the listener opens and read by every connection until the process ends.
  static httpserver::Router routes;
  frame::setupRootFileServer(routes, config::GlobalPath.Angular2App);
  startConversations(std::move(rules));
  frame::setupHTTPHandler(routes);
  frame::openAdminListener(config::Deploy.AdminListen);
  httpserver::ServerOptions options;
  options.onResponse = metrics::countHttpResponse;
  httpserver::ServeHooks hooks;
  hooks.onListening = [] {
    frame::markPublicListenerOpen();
    frame::notifyReady();  // connections are queued from now on
  };
  hooks.watchdogPeriod = frame::watchdogInterval() / 2;
  hooks.onWatchdog = frame::notifyWatchdog;
  // Returns only when the listener cannot be opened; the reason is deliberately not reported and
  // the process ends with exit status 0.
  (void)httpserver::serve(config::Deploy.Listen, routes, options, hooks);
  base::flushOutput();
  return 0;
}
