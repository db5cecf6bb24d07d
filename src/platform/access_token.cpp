#include "platform/access_token.hpp"

#include <condition_variable>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "platform/http_client.hpp"

namespace platform {
namespace {

// The largest lifetime in seconds whose nanosecond count fits a signed 64-bit integer.
constexpr std::int64_t kMaxLifetimeSeconds = 9223372036;

std::mutex lastTokenMutex;  // guards lastToken
AuthToken lastToken;

void publish(const AuthToken& t) {
  std::lock_guard lock(lastTokenMutex);
  lastToken = t;
}

// Merges concurrent renewals: one caller fetches, the others wait for its result. A caller that
// read an expired file while a renewal was finishing takes that renewal's result too.
class RenewalGate {
 public:
  // Number of renewals finished so far; taken before the file is read.
  std::uint64_t finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  TokenFileResult renew(std::uint64_t seenBeforeRead) {
    std::unique_lock lock(mutex_);
    if (inFlight_) {
      std::uint64_t ticket = finished_;
      done_.wait(lock, [&] { return finished_ != ticket; });
      return last_;
    }
    if (finished_ != seenBeforeRead) return last_;
    inFlight_ = true;
    lock.unlock();
    TokenFileResult result = renewAuthToken();
    lock.lock();
    last_ = result;
    inFlight_ = false;
    ++finished_;
    done_.notify_all();
    return result;
  }

 private:
  std::mutex mutex_;  // guards every field below
  std::condition_variable done_;
  bool inFlight_ = false;
  std::uint64_t finished_ = 0;
  TokenFileResult last_;
};

RenewalGate& renewalGate() {
  static RenewalGate gate;
  return gate;
}

std::string tokenURL() {
  return config::Deploy.PlatformAPIBase +
         "/cgi-bin/token?grant_type=client_credential&appid=" + config::APIConfig.Appid +
         "&secret=" + config::APIConfig.AppSecret;
}

}  // namespace

std::string encodeAuthToken(const AuthToken& t) {
  std::string out = "{\"access_token\":";
  base::appendJsonString(out, t.AccessToken);
  out += ",\"expires_in\":" + std::to_string(t.ExpireIn) + ",\"created_at\":";
  base::appendJsonString(out, base::formatRFC3339Local(t.Time));
  out += "}";
  return out;
}

AuthToken decodeAuthToken(const boost::json::value& v, std::string& err) {
  AuthToken t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    err = "json: cannot unmarshal " + std::string(base::jsonKind(v)) +
          " into Go value of type AuthToken";
    return t;
  }
  base::JsonFields fields(v.get_object(), "AuthToken");
  fields.read("access_token", t.AccessToken);
  fields.read("expires_in", t.ExpireIn);
  if (const auto* created = fields.find("created_at"); created && !created->is_null()) {
    std::optional<base::SystemTime> parsed;
    if (created->is_string()) parsed = base::parseRFC3339(created->get_string());
    if (parsed) {
      t.Time = *parsed;
    } else {
      fields.setError("created_at", base::jsonKind(*created), "time.Time");
    }
  }
  err = fields.error();
  return t;
}

bool isAuthTokenExpired(const AuthToken& t) {
  // 128-bit arithmetic: created_at plus a lifetime of up to 292 years cannot overflow.
  __int128 lifetime =
      t.ExpireIn > kMaxLifetimeSeconds ? 0 : static_cast<__int128>(t.ExpireIn) * 1000000000;
  __int128 expiry = static_cast<__int128>(t.Time.time_since_epoch().count()) + lifetime;
  return static_cast<__int128>(base::now().time_since_epoch().count()) > expiry;
}

TokenFileResult readTokenFromFile(const std::string& path) {
  base::logf("read authtoke from {}\r\n", path);
  TokenFileResult result;
  std::string content;
  if (std::error_code ec = base::readFile(path, content)) {
    result.err = "open " + path + ": " + ec.message();
    return result;
  }
  std::string ignored;  // undecodable content simply leaves the record empty
  if (auto v = base::parseJson(content, ignored)) {
    AuthToken t = decodeAuthToken(*v, ignored);
    if (v->is_object()) result.token = std::move(t);
  }
  return result;
}

void writeTokenToFile(std::string_view body, const std::string& path) {
  base::logf("writing authtoken to {}\r\n", path);
  // Not reported: the next request for a token reads the old file and renews if needed.
  (void)base::replaceFileAtomic(path, body, 0600);
}

TokenFileResult renewAuthToken() {
  const std::string host = hostOf(config::Deploy.PlatformAPIBase);
  base::logLine("renew access token from Internet " + host);
  OutboundRequest req;
  req.url = tokenURL();  // the default 20-second time-out
  OutboundReply reply = sendRequest(req);
  TokenFileResult result;
  if (!reply.gotHead) {
    base::logLine("http access " + host + " failed");
    base::logLine(reply.err);
    result.err = reply.err;
    metrics::countTokenFetch(false);
    return result;
  }
  std::string err;
  auto v = base::parseFirstJson(reply.body, err);
  // A body still arriving at the time-out is cut short and fails to decode here.
  AuthToken t;
  if (v) t = decodeAuthToken(*v, err);
  if (!err.empty()) {
    result.err = err;
    metrics::countTokenFetch(false);
    return result;
  }
  t.Time = base::now();
  metrics::countTokenFetch(!t.AccessToken.empty(),
                           std::chrono::duration<double>(t.Time.time_since_epoch()).count() +
                               static_cast<double>(t.ExpireIn));
  writeTokenToFile(encodeAuthToken(t), config::APIConfig.AuthTokenSaveTo);
  result.token = std::move(t);
  return result;
}

TokenResult GetAccessToken() {
  const std::uint64_t seen = renewalGate().finished();
  TokenFileResult stored = readTokenFromFile(config::APIConfig.AuthTokenSaveTo);
  // A missing or unreadable file is simply no token: the empty record has expired.
  AuthToken t = std::move(stored.token);
  if (isAuthTokenExpired(t)) {
    TokenFileResult renewed = renewalGate().renew(seen);
    if (!renewed.err.empty()) {
      base::logLine("Cannot renew AccessToken from Wechat Server:");
      base::logLine(renewed.err);
      return {"", renewed.err};
    }
    t = std::move(renewed.token);
  }
  publish(t);
  return {t.AccessToken, ""};
}

AuthToken WechatAccessToken() {
  std::lock_guard lock(lastTokenMutex);
  return lastToken;
}

}  // namespace platform
