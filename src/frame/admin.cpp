#include "frame/admin.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <ctime>
#include <variant>

#include "base/worker_pool.hpp"
#include "conversation/session_manager.hpp"
#include "metrics/metrics.hpp"
#include "platform/access_token.hpp"

namespace frame {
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

boost::asio::awaitable<Response> metricsHandler(Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  co_return plain(http::status::ok, metrics::exposition(),
                  "text/plain; version=0.0.4; charset=utf-8");
}

boost::asio::awaitable<Response> healthHandler(Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  co_return plain(http::status::ok, "ok\n", "text/plain; charset=utf-8");
}

// True when a token is held (the stored one is valid, or one could be fetched now) or the last
// renewal succeeded within the last 10 minutes. Blocking: it may ask the platform.
bool tokenReady() {
  double last = metrics::lastTokenSuccess();
  if (last > 0 && static_cast<double>(std::time(nullptr)) - last < kTokenFreshSeconds) return true;
  return !platform::GetAccessToken().token.empty();
}

boost::asio::awaitable<Response> readyHandler(Request& request) {
  if (!isGet(request)) co_return methodNotAllowed();
  auto check = [] { return tokenReady(); };
  bool token = co_await base::runBlocking(base::blockingPool(), std::move(check));
  auto& manager = conversation::globalSessionManager();
  bool queues = manager.deepestInbound() * 4 <= manager.inboundCapacity() * 3;
  bool listener = publicListenerOpen.load();
  // The admin listener opens only after the configuration has been read.
  boost::json::object checks{
      {"config", true}, {"public_listener", listener}, {"access_token", token}, {"queues", queues}};
  bool ready = listener && token && queues;
  boost::json::object body{{"ready", ready}, {"checks", std::move(checks)}};
  co_return plain(ready ? http::status::ok : http::status::service_unavailable,
                  boost::json::serialize(body) + "\n", "application/json");
}

}  // namespace

Router& adminRoutes() {
  static Router r;
  return r;
}

void setupAdminHandler() {
  Router& r = adminRoutes();
  r.add("/metrics", metricsHandler);
  r.add("/healthz", healthHandler);
  r.add("/readyz", readyHandler);
  auto& manager = conversation::globalSessionManager();
  metrics::setSessionsLiveSource(
      [&manager] { return static_cast<double>(manager.liveSessions()); });
  metrics::setQueueDepthSource("inbound",
                               [&manager] { return static_cast<double>(manager.inboundDepth()); });
}

void markPublicListenerOpen() { publicListenerOpen.store(true); }

std::string_view callbackKind(const message::InWechatMsg& v, bool decoded) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "text", "image", "voice", "video", "shortvideo", "location", "link", "event"};
  static constexpr std::array<std::string_view, 16> kEvents = {"subscribe",
                                                               "unsubscribe",
                                                               "SCAN",
                                                               "LOCATION",
                                                               "CLICK",
                                                               "VIEW",
                                                               "scancode_push",
                                                               "scancode_waitmsg",
                                                               "pic_sysphoto",
                                                               "pic_photo_or_album",
                                                               "pic_weixin",
                                                               "location_select",
                                                               "kf_create_session",
                                                               "kf_close_session",
                                                               "kf_switch_session",
                                                               "TEMPLATESENDJOBFINISH"};
  if (!decoded) return "unknown";
  const std::string& type = v.header.MsgType;
  auto known = std::find(kTypes.begin(), kTypes.end(), type);
  if (known == kTypes.end()) return "unknown";
  if (type != "event") return *known;
  if (const auto* e = std::get_if<message::EventMsg>(&v.body)) {
    auto event = std::find(kEvents.begin(), kEvents.end(), e->Event);
    if (event != kEvents.end()) return *event;
  }
  return "event";
}

}  // namespace frame
