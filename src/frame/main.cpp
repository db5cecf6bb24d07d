// The server process: reads its configuration, registers the routes and serves HTTP until it is
// stopped. Without arguments it does just that, with its configuration files in the working
// directory; "--config-dir DIR" reads them from DIR instead, "--check" runs the set-up check and
// "--version" prints what was built.
//
// SIGTERM and SIGINT stop it in order: no new connection is taken, the requests in flight are
// answered (their customer-service sends and record writes included) for up to StopGraceSeconds,
// the retry memory is saved, and the process exits 0. A second signal, or a grace of 0, ends it
// at once, by the signal. SIGHUP reads again the settings that can change without a restart.
#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "config/config.hpp"
#include "conversation/session_manager.hpp"
#include "crm/crm_attachment.hpp"
#include "frame/admin.hpp"
#include "frame/build_info.hpp"
#include "frame/passed_sockets.hpp"
#include "frame/routes.hpp"
#include "frame/service_notify.hpp"
#include "frame/setup_check.hpp"
#include "httpserver/connection.hpp"
#include "httpserver/server.hpp"
#include "intake/callback_kind.hpp"
#include "intake/intake.hpp"
#include "intake/retry_cache.hpp"
#include "intake/retry_memory.hpp"
#include "message/account.hpp"
#include "metrics/metrics.hpp"
#include "platform/kf.hpp"
#include "platform/settings.hpp"
#include "reply/echo_server.hpp"
#include "reply/reply_rules.hpp"
#include "session/file_info.hpp"
#include "session/leftovers.hpp"
#include "session/shared_records.hpp"
#include "store/async_redis.hpp"

namespace {

constexpr const char* kUsage =
    "usage: wechat-server [--config-dir DIR] [--check]\n"
    "       wechat-server --version\n";

// A start-up that takes the agent list longer than this says so: the port opens only after it.
constexpr std::chrono::seconds kSlowAgentList{2};

struct Options {
  std::string configDir;  // where the three configuration files are; "": the working directory
  bool check = false;
  bool version = false;
};

// nullopt when the arguments are not understood.
std::optional<Options> parseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--check" && !o.check) {
      o.check = true;
    } else if (arg == "--version" && !o.version) {
      o.version = true;
    } else if (arg == "--config-dir" && i + 1 < argc && o.configDir.empty() && argv[i + 1][0]) {
      o.configDir = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (o.version && (o.check || !o.configDir.empty())) return std::nullopt;
  return o;
}

// Ends start-up after a configuration problem: the problem, the file, exit status 1.
[[noreturn]] void quit(const std::string& error, const std::string& file) {
  base::logLine(error, base::Priority::error);
  base::logError("unable to read {}, program quit", file);
  base::flushOutput();
  std::exit(1);
}

void applyLogPriorityPrefix(const std::string& mode) {
  base::setPriorityPrefix(mode == "always"  ? base::PriorityPrefix::always
                          : mode == "never" ? base::PriorityPrefix::never
                                            : base::PriorityPrefix::automatic);
}

void readConfiguration(const std::string& dir) {
  auto path = [&dir](const char* file) { return config::configPath(dir, file); };
  if (auto error = config::readConfig(dir); !error.empty()) quit(error, path("server_config.json"));
  // A key that cannot be right would make every message fail to decrypt.
  if (auto key = frame::checkAesKey(config::APIConfig.EncodingAESKey); !key.ok) {
    quit(key.text, path("server_config.json"));
  }
  if (auto error = config::readCRMConfig(dir); !error.empty()) quit(error, path("crm_config.json"));
  if (auto error = config::readDeployConfig(dir); !error.empty()) {
    quit(error, path("deploy_config.json"));
  }
  platform::Settings platformSettings;
  platformSettings.apiBase = config::Deploy.PlatformAPIBase;
  platformSettings.appid = config::APIConfig.Appid;
  platformSettings.appSecret = config::APIConfig.AppSecret;
  platformSettings.tokenSource = config::Deploy.TokenSource;
  platformSettings.tokenFile = config::APIConfig.AuthTokenSaveTo;
  platformSettings.maxDownloadBytes = static_cast<std::uint64_t>(config::Deploy.MaxDownloadBytes);
  platform::configure(platformSettings);
  // Before anything uses the pool, which is made with the limit in force then.
  if (!base::setBlockingPoolLimit(static_cast<std::size_t>(config::Deploy.BlockingThreads))) {
    base::logWarning("BlockingThreads not applied: the blocking pool is already in use");
  }
  std::string listenError;
  if (!httpserver::parseListenAddress(config::Deploy.Listen, listenError)) {
    quit(path("deploy_config.json") + ": Listen: " + listenError, path("deploy_config.json"));
  }
  crm::configure({config::CRMConfig.BaseURL, config::CRMConfig.UserName, config::CRMConfig.UserPass,
                  config::GlobalPath.CRMAttachment});
  if (config::Deploy.RetryWindowSeconds > 0) {
    intake::RetryCache::Settings retries;
    retries.window = std::chrono::seconds(config::Deploy.RetryWindowSeconds);
    retries.deadline = std::chrono::milliseconds(config::Deploy.ReplyDeadlineMs);
    retries.bound = static_cast<std::size_t>(config::Deploy.RetryMessagesKept);
    retries.stripes = intake::kProcessRetryStripes;
    intake::startProcessRetryCache(retries);
  }
}

// The directories the server reads and writes but does not create: a problem is logged once,
// in the words of the set-up check, and shows in the readiness answer; the rest still serves.
void warnAboutDirectories() {
  auto warn = [](std::string_view check, const frame::CheckResult& r) {
    if (!r.ok) base::logWarning("warning: {}: {}", check, r.text);
  };
  warn("front-end directory", frame::checkFrontEndDir(config::GlobalPath.Angular2App));
  warn("attachment directory", frame::checkAttachmentDir(config::GlobalPath.CRMAttachment));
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
    base::logLine(result.error, base::Priority::error);
    base::flushOutput();
    std::exit(1);
  }
  base::logLine("reply rules read from " + config::Deploy.RepliesFile);
  return result.rules;
}

// The account's settings for the envelope and the replies, from the configuration read, with
// the key derived once. Lives as long as the process.
const message::Account& messageAccount() {
  static const message::Account account{config::APIConfig.Appid, config::getAesEncryptKey(),
                                        config::APIConfig.Token, config::APIConfig.PublicAccountID};
  return account;
}

// The conversation machinery: the session manager's task, then the customer-service agent
// list, which is refreshed before any route but "/" exists.
// A refresh that fails or is slow says so, since the port opens only after it.
void startConversations(std::shared_ptr<const reply::ReplyRules> rules) {
  session::watchStoreDirectories();
  if (const config::RedisSettings& r = config::Deploy.Redis; r.enabled) {
    // hiredis writes with write(): a Redis that has gone away must fail the write, not end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    store::RedisOptions o;
    o.address = r.Address;
    o.password = r.password;
    store::startSharedRedis(o, r.KeyPrefix);
    store::startSharedAsyncRedis(o, base::eventLoops());
    session::startOwedWrites();
  }
  reply::Settings replies;
  replies.account = messageAccount();
  replies.staticMapBase = config::Deploy.StaticMapBase;
  replies.mapPageBase = config::Deploy.MapPageBase;
  replies.cannedVideoMediaID = config::Deploy.CannedVideoMediaID;
  conversation::startSessionManager(2048, std::move(replies), std::move(rules));
  auto started = std::chrono::steady_clock::now();
  platform::kfUsers.kfRenewList();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (platform::kfUsers.UpdateAt == 0) {
    base::logError(
        "start-up agent-list refresh failed after {:.1f} s: serving without the "
        "customer-service agent list",
        took.count());
  } else if (took > kSlowAgentList) {
    base::logWarning("start-up agent-list refresh took {:.1f} s: the platform answers slowly",
                     took.count());
  }
}

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// The retry memory of the previous run, read once before serving. With Redis the identities and
// replies are shared there, and a file is written only by a run without it.
void readRetryMemory() {
  intake::RetryCache* cache = intake::processRetryCache();
  if (!cache) return;
  std::string error;
  long taken =
      intake::loadRetryMemory(*cache, intake::kRetryMemoryFile, intake::WallClock::now(), error);
  if (taken < 0) {
    base::logWarning("{} not used: {}", intake::kRetryMemoryFile, error);
  } else if (taken > 0) {
    base::logf("{} replies of the last run read from {}", taken, intake::kRetryMemoryFile);
  }
}

// What the end-of-stop line says about the retry memory.
std::string saveRetryMemory() {
  intake::RetryCache* cache = intake::processRetryCache();
  if (!cache) return "";
  if (config::Deploy.Redis.enabled) return "; the retry memory is kept in Redis";
  std::string error;
  long saved =
      intake::saveRetryMemory(*cache, intake::kRetryMemoryFile, intake::WallClock::now(), error);
  if (saved < 0) return fmt::format("; the retry memory was not saved: {}", error);
  return fmt::format("; {} replies kept in {}", saved, intake::kRetryMemoryFile);
}

// Where the configuration files are ("--config-dir"; "": the working directory).
std::string& configDir() {
  static std::string dir;  // set once at start-up, read by reloads on loop 0
  return dir;
}

// The process's orderly stop, on loop 0.
struct Stop {
  std::int64_t graceSeconds = config::Deploy.StopGraceSeconds;  // SIGHUP may change it
  bool begun = false;
  bool done = false;  // the loops were stopped by it (not by a listener failure)
  SteadyClock::time_point started;
  std::size_t left = 0;  // requests still running when it ended
};

Stop& stop() {
  static Stop s;  // touched on loop 0 and, once the loops have ended, by main
  return s;
}

// Ends the process at once, as the signal's own action does.
[[noreturn]] void endBySignal(int signal) {
  base::flushOutput();
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached
}

// Work that an orderly stop waits for: connections (each closes once it has answered), live
// sessions (their records are written when their last message is handled) and late replies on
// their way as customer-service messages.
bool stillWorking() {
  return httpserver::openConnections() > 0 ||
         conversation::globalSessionManager().liveSessions() > 0 ||
         intake::lateRepliesInFlight() > 0;
}

asio::awaitable<void> stopInOrder(std::string_view signalName) {
  Stop& s = stop();
  s.started = SteadyClock::now();
  frame::notifyStopping();
  base::logf("stopping on {}: {} requests in flight, up to {} s to answer them", signalName,
             httpserver::requestsInFlight(), s.graceSeconds);
  httpserver::stopServing();
  const auto end = s.started + std::chrono::seconds(s.graceSeconds);
  asio::steady_timer timer(base::eventLoops().loop(0));
  while (stillWorking() && SteadyClock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  s.left = httpserver::requestsInFlight();
  s.done = true;
  base::eventLoops().loop(0).stop();  // serve() returns, once every loop has ended
}

// The reloads SIGHUP runs, in order. Each reads its settings again and puts them in force, or
// returns why not, leaving what is in force untouched; `what` names what it read. A setting read
// elsewhere at start-up only (the listeners, the Redis store, the retry window) takes effect at
// the next start.
struct Reload {
  std::function<std::string(std::string& what)> run;  // "" when done
};

// The reply rules' file in force: RepliesFile as last read.
std::string& repliesFile() {
  static std::string file = config::Deploy.RepliesFile;  // touched on loop 0 only
  return file;
}

std::vector<Reload> reloads() {
  std::vector<Reload> list;
  list.push_back({[](std::string& what) {
    what = "deploy_config.json";
    config::DeploySettings deploy;
    config::PathsConfig paths;
    if (auto error = config::readDeployConfigInto(configDir(), deploy, paths); !error.empty())
      return error;
    stop().graceSeconds = deploy.StopGraceSeconds;
    repliesFile() = deploy.RepliesFile;
    return std::string();
  }});
  list.push_back({[](std::string& what) {
    const std::string& file = repliesFile();
    if (file.empty()) {
      what = "reply rules (none: RepliesFile is empty)";
      conversation::replaceReplyRules(nullptr);
      return std::string();
    }
    what = "reply rules from " + file;
    reply::RulesResult result = reply::loadReplyRules(file);
    if (!result.rules) return result.error;
    conversation::replaceReplyRules(std::move(result.rules));
    return std::string();
  }});
  return list;
}

void reloadSettings() {
  frame::notifyReloading();
  for (const Reload& r : reloads()) {
    std::string what;
    if (auto error = r.run(what); !error.empty()) {
      base::logError("reload of {} failed, the settings in force stay: {}", what, error);
    } else {
      base::logf("reloaded {}", what);
    }
  }
  frame::notifyReady();
}

// SIGTERM and SIGINT begin the orderly stop (or end the process at once: a grace of 0, or a
// second signal); SIGHUP reloads.
void watchSignals() {
  static asio::signal_set signals(base::eventLoops().loop(0), SIGTERM, SIGINT, SIGHUP);
  static std::function<void(const boost::system::error_code&, int)> onSignal =
      [](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        if (signal == SIGHUP) {
          reloadSettings();
        } else {
          Stop& s = stop();
          if (s.begun || s.graceSeconds <= 0) endBySignal(signal);
          s.begun = true;
          asio::co_spawn(base::eventLoops().loop(0),
                         stopInOrder(signal == SIGTERM ? "SIGTERM" : "SIGINT"), asio::detached);
        }
        signals.async_wait(onSignal);
      };
  signals.async_wait(onSignal);
}

// The end of an orderly stop: one line, the output written, exit status 0. The blocking pool may
// still hold work past the grace, so nothing is torn down on the way out.
[[noreturn]] void endStop() {
  Stop& s = stop();
  std::string memory = saveRetryMemory();
  std::chrono::duration<double> took = SteadyClock::now() - s.started;
  if (s.left == 0 && !stillWorking()) {
    base::logf("stopped after {:.1f} s: every request answered{}", took.count(), memory);
  } else {
    base::logWarning("stopped at the end of the {} s grace: {} requests still running{}",
                     s.graceSeconds, s.left, memory);
  }
  base::flushOutput();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options->version) {
    std::printf("%s\n", frame::versionLine().c_str());
    return 0;
  }
  if (options->check) return frame::runSetupCheck(options->configDir);
  applyLogPriorityPrefix(config::peekLogPriorityPrefix(options->configDir));
  const frame::PassedSockets passed = frame::takePassedSockets();
  configDir() = options->configDir;
  // The process's metrics, counted into from every thread while the process lives: never
  // destroyed, since loop threads may still count while main returns.
  auto& registry = *new metrics::Registry;
  registry.declareCallbackKinds(intake::callbackKinds());
  metrics::install(&registry);
  readConfiguration(options->configDir);
  auto rules = readReplyRules();
  if (rules) registry.declareReplyRules(reply::ruleNames(*rules));
  warnAboutDirectories();
  removeUnfinishedWrites();
  registry.setBuildInfo(frame::kVersion, frame::kRevision);
  readRetryMemory();
  // Filled before the listener opens and read by every connection until the process ends.
  static httpserver::Router routes;
  frame::setupRootFileServer(routes, config::GlobalPath.Angular2App);
  startConversations(std::move(rules));
  frame::setupHTTPHandler(routes, messageAccount());
  frame::openAdminListener(config::Deploy.AdminListen, registry, passed.adminFd);
  httpserver::ServerOptions serverOptions;
  serverOptions.onResponse = metrics::countHttpResponse;
  httpserver::ServeHooks hooks;
  hooks.onListening = [] {
    frame::markPublicListenerOpen();
    frame::notifyReady();  // connections are queued from now on
  };
  hooks.watchdogPeriod = frame::watchdogInterval() / 2;
  hooks.onWatchdog = frame::notifyWatchdog;
  watchSignals();
  // Returns when an orderly stop has ended the loops, or at once when the listener cannot be
  // opened.
  boost::system::error_code ec;
  if (passed.publicFd >= 0) {
    base::logLine("serving the socket passed by the service manager instead of Listen");
    ec = httpserver::serveSocket(passed.publicFd, routes, serverOptions, hooks);
  } else {
    ec = httpserver::serve(config::Deploy.Listen, routes, serverOptions, hooks);
  }
  if (stop().done) endStop();
  if (ec) {
    base::logError("listen address: {}", frame::listenVerdict(config::Deploy.Listen, ec).text);
    base::flushOutput();
    return 1;
  }
  base::flushOutput();
  return 0;
}
