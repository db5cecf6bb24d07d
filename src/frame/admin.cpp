#include "frame/admin.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <ctime>

#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "config/config.hpp"
#include "conversation/session_manager.hpp"
#include "frame/setup_check.hpp"
#include "httpserver/server.hpp"
#include "metrics/metrics.hpp"
#include "platform/access_token.hpp"
#include "session/shared_records.hpp"
#include "store/async_redis.hpp"
#include "store/redis.hpp"

namespace frame {

using httpserver::Request;
using httpserver::Response;
namespace http = boost::beast::http;

namespace {

std::atomic<bool> publicListenerOpen{false};

// A token renewal counts as recent for this long.
constexpr double kTokenFreshSeconds = 600;

Response plain(http::status status, std::string body, const char* type) {
  Response r;
  r.msg.result(status);
  r.msg.set(http::field::content_type, type);
  r.msg.body() = std::move(body);
  return r;
}

bool isGet(const Request& request) {
  return request.msg.method() == http::verb::get || request.msg.method() == http::verb::head;
}

Response methodNotAllowed() {
  Response r =
      plain(http::status::method_not_allowed, "method not allowed\n", "text/plain; charset=utf-8");
  r.msg.set(http::field::allow, "GET, HEAD");
  return r;
}

boost::asio::awaitable<Response> metricsHandler(metrics::Registry& registry, Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  store::AsyncRedis* redis = store::sharedAsyncRedis();
  if (redis && redis->servesThisThread()) {
    // One command on this loop's own connection, so that wechat_redis_up tells how Redis
    // answers now even while no message uses it (the shared state keeps the answer).
    store::RedisCommand ping{"PING"};  // a named local: never a temporary inside co_await
    (void)co_await redis->command(std::move(ping));
  }
  co_return plain(http::status::ok, registry.exposition(),
                  "text/plain; version=0.0.4; charset=utf-8");
}

boost::asio::awaitable<Response> healthHandler(Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  co_return plain(http::status::ok, "ok\n", "text/plain; charset=utf-8");
}

// True when a token is held (the stored one is valid, or one could be fetched now) or the last
// renewal succeeded within the last 10 minutes. It may ask the platform, from the caller's loop.
boost::asio::awaitable<bool> tokenReady() {
  double last = metrics::lastTokenSuccess();
  if (last > 0 && static_cast<double>(std::time(nullptr)) - last < kTokenFreshSeconds) {
    co_return true;
  }
  platform::TokenResult token = co_await platform::getAccessTokenAsync();
  co_return !token.token.empty();
}

// The checks of the file system, run on the blocking pool (the token is looked at on the loop).
// The directories are looked at afresh on every probe, so mending one needs no restart.
struct BlockingChecks {
  bool token = false;
  bool attachmentDir = false;
  bool frontEndDir = false;
};

BlockingChecks runBlockingChecks() {
  BlockingChecks c;
  c.attachmentDir = checkAttachmentDir(config::GlobalPath.CRMAttachment).ok;
  c.frontEndDir = checkFrontEndDir(config::GlobalPath.Angular2App).ok;
  return c;
}

boost::asio::awaitable<Response> readyHandler(Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  BlockingChecks c = co_await base::runBlocking(base::blockingPool(), runBlockingChecks);
  c.token = co_await tokenReady();
  auto& manager = conversation::globalSessionManager();
  bool queues = manager.deepestInbound() * 4 <= manager.inboundCapacity() * 3;
  bool listener = publicListenerOpen.load();
  // The admin listener opens only after the configuration has been read.
  boost::json::object checks{
      {"config", true},   {"public_listener", listener},       {"access_token", c.token},
      {"queues", queues}, {"attachment_dir", c.attachmentDir}, {"front_end_dir", c.frontEndDir}};
  bool ready = listener && c.token && queues && c.attachmentDir && c.frontEndDir;
  boost::json::object body{{"ready", ready}, {"checks", std::move(checks)}};
  co_return plain(ready ? http::status::ok : http::status::service_unavailable,
                  boost::json::serialize(body) + "\n", "application/json");
}

httpserver::Router& adminRoutes() {
  static httpserver::Router r;  // filled before the listener opens, read by its connections
  return r;
}

void setupAdminHandler(metrics::Registry& registry) {
  httpserver::Router& r = adminRoutes();
  r.add("/metrics", [&registry](Request& request) { return metricsHandler(registry, request); });
  r.add("/healthz", healthHandler);
  r.add("/readyz", readyHandler);
  auto& manager = conversation::globalSessionManager();
  registry.setSessionsLiveSource(
      [&manager] { return static_cast<double>(manager.liveSessions()); });
  registry.setQueueDepthSource("inbound",
                               [&manager] { return static_cast<double>(manager.inboundDepth()); });
  registry.setQueueFillSource("inbound", [&manager] {
    return static_cast<double>(manager.deepestInbound()) /
           static_cast<double>(std::max<std::size_t>(manager.inboundCapacity(), 1));
  });
  if (store::RedisClient* redis = store::sharedRedis()) {
    registry.setRedisUpSource([redis] { return redis->reachable(); });
    registry.setRedisOwedWritesSource(
        [] { return static_cast<double>(session::owedSharedWrites()); });
  }
}

}  // namespace

void openAdminListener(const std::string& listen, metrics::Registry& registry, int passedFd) {
  if (passedFd < 0 && listen.empty()) return;
  setupAdminHandler(registry);
  std::string error;
  httpserver::ServerOptions options;
  options.onResponse = metrics::countHttpResponse;  // its answers count too, under its routes
  if (passedFd >= 0) {
    if (!httpserver::openListenerSocket(passedFd, adminRoutes(), options, error)) {
      base::logError("admin listener on the passed socket not opened: {}", error);
    }
    return;
  }
  if (!httpserver::openListener(listen, adminRoutes(), options, error)) {
    base::logError("admin listener {} not opened: {}", listen, error);
  }
}

void markPublicListenerOpen() { publicListenerOpen.store(true); }

}  // namespace frame
