#include "platform/kf.hpp"

#include "base/event_loops.hpp"
#include "base/log.hpp"
#include "base/run_awaitable.hpp"
#include "base/timefmt.hpp"
#include "base/worker_pool.hpp"
#include "httpclient/http_client.hpp"
#include "metrics/metrics.hpp"
#include "platform/access_token.hpp"
#include "platform/settings.hpp"

namespace platform {

KfCache kfUsers;

namespace {

constexpr const char* kSendPath = "/cgi-bin/message/custom/send?access_token=";

UrlResult urlWith(const std::string& pathAndQuery, TokenResult token) {
  if (!token.err.empty()) return {"", token.err, std::move(token)};
  std::string url = settings().apiBase + pathAndQuery + token.token;
  return {std::move(url), "", std::move(token)};
}

UrlResult tokenURL(const std::string& pathAndQuery) {
  return urlWith(pathAndQuery, getAccessToken());
}

void logNoTokenForText(const std::string& user) {
  base::logLine("customer-service text to " + user + " not sent: no access token",
                base::Priority::error);
  metrics::countKfSend("no_token");
}

// The body of a customer-service text, logged.
std::string textBody(const std::string& user, const std::string& txt) {
  SendTxtMsg msg;
  msg.ToUser = user;
  msg.MsgType = "text";
  msg.Text.Content = txt;
  std::string body = myJSONMarshal(msg);
  base::logLine(body + "\n");  // the body's own line feed leaves an empty line after it
  return body;
}

// httpRaw has logged the platform's reply when one came; beyond a token rejection the outcome
// only goes to the metrics.
void countTextOutcome(const TextResult& reply) {
  metrics::countKfSend(!reply.err.empty()                                      ? "failed"
                       : reply.text.find("\"errcode\":0") != std::string::npos ? "sent"
                                                                               : "refused");
}

// The body of a customer-service message, logged.
std::string messageBody(const KfMessage& m) {
  std::string body = "{\"touser\":";
  base::appendJsonString(body, m.user, true);
  body += ",\"msgtype\":";
  base::appendJsonString(body, m.kind, true);
  body += ",";
  base::appendJsonString(body, m.kind, true);
  if (m.kind == "text") {
    body += ":{\"content\":";
    base::appendJsonString(body, m.content, true);
  } else if (m.kind == "music") {
    body += ":{\"title\":";
    base::appendJsonString(body, m.title, true);
    body += ",\"description\":";
    base::appendJsonString(body, m.description, true);
    body += ",\"musicurl\":";
    base::appendJsonString(body, m.musicURL, true);
    body += ",\"hqmusicurl\":";
    base::appendJsonString(body, m.hqMusicURL, true);
    body += ",\"thumb_media_id\":";
    base::appendJsonString(body, m.content, true);
  } else if (m.kind == "news") {
    body += ":{\"articles\":[";
    for (std::size_t i = 0; i < m.articles.size(); ++i) {
      const KfArticle& a = m.articles[i];
      body += i == 0 ? "{\"title\":" : ",{\"title\":";
      base::appendJsonString(body, a.title, true);
      body += ",\"description\":";
      base::appendJsonString(body, a.description, true);
      body += ",\"url\":";
      base::appendJsonString(body, a.url, true);
      body += ",\"picurl\":";
      base::appendJsonString(body, a.picurl, true);
      body += "}";
    }
    body += "]";
  } else {
    body += ":{\"media_id\":";
    base::appendJsonString(body, m.content, true);
    if (m.kind == "video") {
      body += ",\"thumb_media_id\":\"\",\"title\":";
      base::appendJsonString(body, m.title, true);
      body += ",\"description\":";
      base::appendJsonString(body, m.description, true);
    }
  }
  body += "}}";
  base::logLine(body);
  return body;
}

KfSendOutcome messageOutcome(const TextResult& answer) {
  KfSendOutcome out;
  if (!answer.err.empty()) {
    out.err = answer.err;
    return out;
  }
  std::string parseErr;
  auto v = base::parseJson(answer.text, parseErr);
  if (!v || !v->is_object()) {
    out.err = "unreadable answer: " + answer.text;
    return out;
  }
  base::JsonFields fields(v->get_object(), "kfSendAnswer");
  fields.read("errcode", out.errcode);
  fields.read("errmsg", out.errmsg);
  if (!fields.error().empty()) out.err = fields.error();
  return out;
}

std::string decodeKfInfo(const boost::json::value& v, KfInfo& out) {
  if (!v.is_object()) {
    return "json: cannot unmarshal " + std::string(base::jsonKind(v)) +
           " into Go struct field kfUserList.kf_list of type platform.kfInfo";
  }
  base::JsonFields fields(v.get_object(), "kfInfo");
  fields.read("kf_account", out.Acc);
  fields.read("kf_nick", out.Nick);
  fields.read("kf_id", out.ID);
  fields.read("kf_headimgurl", out.Avatar);
  return fields.error();
}

}  // namespace

void appendJson(std::string& out, const SendTxtMsg& m, bool escapeHTML) {
  out += "{\"touser\":";
  base::appendJsonString(out, m.ToUser, escapeHTML);
  out += ",\"msgtype\":";
  base::appendJsonString(out, m.MsgType, escapeHTML);
  out += ",\"text\":{\"content\":";
  base::appendJsonString(out, m.Text.Content, escapeHTML);
  out += "},\"customservice\":{\"kf_account\":";
  base::appendJsonString(out, m.CustomerService.KfAccount, escapeHTML);
  out += "}}";
}

std::string decodeKfUserList(std::string_view text, KfUserList& out) {
  std::string err;
  auto v = base::parseJson(text, err);
  if (!v) return err;
  if (v->is_null()) return {};
  if (!v->is_object()) {
    return "json: cannot unmarshal " + std::string(base::jsonKind(*v)) +
           " into Go value of type platform.kfUserList";
  }
  base::JsonFields fields(v->get_object(), "kfUserList");
  const boost::json::value* list = fields.find("kf_list");
  if (!list || list->is_null()) return {};
  if (!list->is_array()) {
    return "json: cannot unmarshal " + std::string(base::jsonKind(*list)) +
           " into Go struct field kfUserList.kf_list of type []platform.kfInfo";
  }
  out.KfList.clear();
  for (const auto& item : list->get_array()) {
    KfInfo info;
    std::string itemErr = decodeKfInfo(item, info);
    if (err.empty()) err = itemErr;
    out.KfList.push_back(std::move(info));
  }
  return err;
}

UrlResult getKfSendURL() { return tokenURL(kSendPath); }

boost::asio::awaitable<UrlResult> getKfSendURLAsync() {
  TokenResult token = co_await getAccessTokenAsync();
  co_return urlWith(kSendPath, std::move(token));
}

UrlResult getKFlistURL() { return tokenURL("/cgi-bin/customservice/getkflist?access_token="); }

boost::asio::awaitable<void> kfSendTxtAsync(std::string user, std::string txt) {
  UrlResult url = co_await getKfSendURLAsync();
  if (!url.err.empty()) {
    logNoTokenForText(user);
    co_return;
  }
  const std::string body = textBody(user, txt);
  std::string first = body, target = url.url;
  TextResult reply = co_await postJSONAsync(std::move(first), std::move(target));
  if (recoverRejectedToken("customer-service send", reply.text, url.token)) {
    url = co_await getKfSendURLAsync();
    if (!url.err.empty()) {
      logNoTokenForText(user);
      co_return;
    }
    std::string again = body;
    target = url.url;
    reply = co_await postJSONAsync(std::move(again), std::move(target));
  }
  countTextOutcome(reply);
}

TextResult KfCache::kfGetListJSON() {
  UrlResult url = getKFlistURL();
  if (!url.err.empty()) {
    base::logLine("agent list not fetched: no access token", base::Priority::error);
    return {"", url.err};
  }
  httpclient::OutboundRequest req;
  req.url = url.url;
  httpclient::OutboundReply reply = httpclient::sendRequest(req);
  if (!reply.err.empty()) return {"", reply.err};
  if (recoverRejectedToken("agent list", reply.body, url.token)) {
    url = getKFlistURL();
    if (!url.err.empty()) {
      base::logLine("agent list not fetched: no access token", base::Priority::error);
      return {"", url.err};
    }
    req.url = url.url;
    reply = httpclient::sendRequest(req);
    if (!reply.err.empty()) return {"", reply.err};
  }
  return {std::move(reply.body), ""};
}

std::string KfCache::getKFUsers() {
  // A failed fetch leaves the text empty, which fails to decode.
  TextResult list = kfGetListJSON();
  return decodeKfUserList(list.text, Users);
}

void KfCache::kfRenewList() {
  if (Expire != 0 && UpdateAt != 0 && Expire >= UpdateAt) return;
  base::logLine("Renew Kf Info List");
  if (!getKFUsers().empty()) return;
  Name2Acc.emplace();
  ID2Acc.emplace();
  for (const KfInfo& agent : Users.KfList) {
    (*Name2Acc)[agent.Nick] = agent.Acc;
    (*ID2Acc)[agent.ID] = agent.Acc;
  }
  UpdateAt = base::nowUnix32();
  Expire = static_cast<std::int32_t>(static_cast<std::uint32_t>(UpdateAt) + 1200u);
}

}  // namespace platform

namespace platform {

boost::asio::awaitable<KfSendOutcome> kfSendMessageAsync(KfMessage m) {
  UrlResult url = co_await getKfSendURLAsync();
  if (!url.err.empty()) {
    KfSendOutcome out;
    out.err = "no access token";
    co_return out;
  }
  std::string body = messageBody(m);
  TextResult answer = co_await postJSONAsync(std::move(body), std::move(url.url));
  co_return messageOutcome(answer);
}

}  // namespace platform
