#include "intake/intake.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <pugixml.hpp>

#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "conversation/session_manager.hpp"
#include "intake/callback_kind.hpp"
#include "intake/retry_cache.hpp"
#include "intake/shared_retries.hpp"
#include "metrics/metrics.hpp"
#include "platform/kf.hpp"
#include "store/async_redis.hpp"

namespace intake {

using httpserver::Request;
using httpserver::Response;
namespace http = boost::beast::http;
namespace {

// The body reader for each message type, compared exactly.
bool readBody(const std::string& type, const message::XmlDocument& xml, message::MsgBody& body) {
  if (type == "text")
    body = message::readTextMsg(xml);
  else if (type == "image")
    body = message::readPicMsg(xml);
  else if (type == "voice")
    body = message::readVoiceMsg(xml);
  else if (type == "video")
    body = message::readVideoMsg(xml);
  else if (type == "shortvideo")
    body = message::readShortVideoMsg(xml);
  else if (type == "location")
    body = message::readLocationMsg(xml);
  else if (type == "link")
    body = message::readLinkMsg(xml);
  else if (type == "event")
    body = message::readEventMsg(xml);
  else
    return false;
  return true;
}

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Late replies whose customer-service send has not ended, so that a stop can wait for them.
std::atomic<std::size_t> lateSends{0};

struct LateSend {
  LateSend() { ++lateSends; }
  LateSend(const LateSend&) = delete;
  LateSend& operator=(const LateSend&) = delete;
  ~LateSend() { --lateSends; }
};

// Delivers a reply that missed every attempt as a customer-service message of its kind, from a
// coroutine of its own on the loop (the send holds no thread). A refusal is logged once and not
// retried.
boost::asio::awaitable<void> sendLateReply(std::string user, std::string reply,
                                           const message::Account& account) {
  LateSend counted;
  std::string xml = reply;
  if (reply.find("<Encrypt>") != std::string::npos) xml = message::decryptToXML(reply, account);
  pugi::xml_document doc;
  platform::KfMessage m;
  m.user = user;
  pugi::xml_node root = doc.load_string(xml.c_str()) ? doc.child("xml") : pugi::xml_node();
  m.kind = root.child_value("MsgType");
  if (m.kind == "text") {
    m.content = root.child_value("Content");
  } else if (m.kind == "image" || m.kind == "voice" || m.kind == "video") {
    std::string tag = m.kind;
    tag[0] = static_cast<char>(tag[0] - 'a' + 'A');
    pugi::xml_node media = root.child(tag.c_str());
    m.content = media.child_value("MediaId");
    m.title = media.child_value("Title");
    m.description = media.child_value("Description");
  } else {
    base::logLine("late reply to " + user + " not sent: a reply of kind \"" + m.kind +
                      "\" has no customer-service form",
                  base::Priority::error);
    co_return;
  }
  const std::string kind = m.kind;
  platform::KfSendOutcome outcome = co_await platform::kfSendMessageAsync(std::move(m));
  if (!outcome.err.empty()) {
    base::logLine("late reply to " + user + " not sent: " + outcome.err, base::Priority::error);
  } else if (outcome.errcode != 0) {
    base::logError("late reply to {} refused by the platform: errcode {} {}\n", user,
                   outcome.errcode, outcome.errmsg);
  } else {
    base::logLine("late reply to " + user + " sent as a customer-service " + kind);
  }
}

void owe(const boost::asio::any_io_executor& executor, const std::string& user,
         std::optional<std::string> reply, const message::Account& account) {
  if (!reply || reply->empty()) return;  // an empty reply owes nothing
  boost::asio::co_spawn(executor, sendLateReply(user, std::move(*reply), account),
                        [user](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& error) {
                            base::logError("late reply to {} failed: {}", user, error.what());
                          }
                        });
}

void startFinish(const boost::asio::any_io_executor& executor, RetryCache* cache,
                 std::shared_ptr<RetryCache::Entry> entry,
                 std::shared_ptr<message::ReplyChannel> built, std::string user,
                 std::shared_ptr<SharedLease> lease, const message::Account& account);

// Answers the attempts of a message another instance handles with the reply it stores; when
// that instance died before storing it, has the message handled here instead.
boost::asio::awaitable<void> relaySharedReply(RetryCache* cache,
                                              std::shared_ptr<RetryCache::Entry> entry,
                                              std::string identity, message::InWechatMsg v,
                                              const message::Account& account) {
  // As long as the platform goes on trying: its three attempts.
  SharedOutcome outcome = co_await awaitSharedReply(identity, cache->settings().attemptLife * 3,
                                                    cache->settings().window);
  if (!outcome.taken) {
    cache->complete(entry, std::move(outcome.reply));
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto built = std::make_shared<message::ReplyChannel>(executor, 1);
  v.instantResponse = built;
  std::string user = v.header.FromUserName;
  if (!co_await conversation::globalSessionManager().enqueue(std::move(v))) {
    cache->complete(entry, std::string());
    publishSharedReply(outcome.taken, std::string(), false);
    co_return;
  }
  startFinish(executor, cache, std::move(entry), std::move(built), std::move(user),
              std::move(outcome.taken), account);
}

boost::asio::awaitable<void> watchDeadline(RetryCache* cache,
                                           std::shared_ptr<RetryCache::Entry> entry,
                                           std::string user, const message::Account& account) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  cache->settings().deadline);
  co_await timer.async_wait(kTuple);
  owe(timer.get_executor(), user, cache->deadlinePassed(entry), account);
}

void startDeadline(const boost::asio::any_io_executor& executor, RetryCache* cache,
                   std::shared_ptr<RetryCache::Entry> entry, std::string user,
                   const message::Account& account) {
  boost::asio::co_spawn(executor, watchDeadline(cache, std::move(entry), std::move(user), account),
                        boost::asio::detached);
}

// How long an attempt answered with the reply may take to report its delivery.
constexpr std::chrono::seconds kDeliveryReport{1};

// Once the platform's attempts are over (three attempt lifetimes after the first), logs and
// counts a reply that reached none of them; with no fallback set, the follower never gets it.
boost::asio::awaitable<void> watchDelivery(RetryCache* cache,
                                           std::shared_ptr<RetryCache::Entry> entry,
                                           std::string user) {
  const auto ready = RetryCache::Clock::now();
  const auto first = RetryCache::firstArrival(entry);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(std::max(ready, first + cache->settings().attemptLife * 3) + kDeliveryReport);
  co_await timer.async_wait(kTuple);
  if (cache->reached(entry)) co_return;
  std::chrono::duration<double> after = ready - first;
  base::logError(
      "reply to {} lost: ready {:.1f} s after the message came, when no attempt was left "
      "to take it",
      user, after.count());
  metrics::countReplyLost();
}

// When the handling's reply comes, answers the message's attempts with it. A completion of the
// channel's own, on the message's loop, rather than a coroutine: nothing in it waits.
void startFinish(const boost::asio::any_io_executor& executor, RetryCache* cache,
                 std::shared_ptr<RetryCache::Entry> entry,
                 std::shared_ptr<message::ReplyChannel> built, std::string user,
                 std::shared_ptr<SharedLease> lease, const message::Account& account) {
  message::ReplyChannel& channel = *built;
  channel.async_receive(boost::asio::bind_executor(
      executor,
      [executor, cache, entry = std::move(entry), built = std::move(built), user = std::move(user),
       lease = std::move(lease), &account](boost::system::error_code ec, std::string text) {
        try {
          if (ec) text.clear();
          bool late = cache->complete(entry, text);
          publishSharedReply(lease, text, late);
          if (late) {
            owe(executor, user, std::move(text), account);
          } else if (!text.empty() && cache->settings().deadline.count() == 0) {
            boost::asio::co_spawn(executor, watchDelivery(cache, entry, user),
                                  boost::asio::detached);
          }
        } catch (const std::exception& e) {
          base::logError("passing on the reply to {} failed: {}", user, e.what());
        }
      }));
}

void startRelay(const boost::asio::any_io_executor& executor, RetryCache* cache,
                std::shared_ptr<RetryCache::Entry> entry, std::string identity,
                message::InWechatMsg v, const message::Account& account) {
  boost::asio::co_spawn(
      executor,
      relaySharedReply(cache, std::move(entry), std::move(identity), std::move(v), account),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& error) {
          base::logError("relaying another instance's reply failed: {}", error.what());
        }
      });
}

// Reads the POSTed message and releases the request's fields, body and query, which are not
// needed while the handling waits for its reply (thousands of hand-overs can wait at once).
std::pair<message::InWechatMsg, bool> takeWechatInput(Request& request,
                                                      const message::Account& account) {
  const std::string body = std::move(request.msg.body());
  request.msg = {};
  std::string().swap(request.rawQuery);
  return readWechatInput(body, account);
}

}  // namespace

std::pair<message::InWechatMsg, bool> readWechatInput(std::string_view body,
                                                      const message::Account& account) {
  message::InWechatMsg v;
  std::string xml = message::decryptToXML(body, account);
  if (xml.empty()) {
    base::logLine("Cannot decode Message : \r\n" + std::string(body), base::Priority::warning);
    return {std::move(v), false};
  }
  base::printf("decrypt as: {}\n", xml);
  const message::XmlDocument doc(xml);  // parsed once for the header and the body
  v.header = message::readCommonHeader(doc);
  if (!readBody(v.header.MsgType, doc, v.body)) {
    base::logLine("Fatal: unknown incoming message type" + v.header.MsgType,
                  base::Priority::warning);
    return {std::move(v), false};
  }
  return {std::move(v), true};
}

namespace {

// A message handed on to its handling (or found to be a retry), for the wait for its reply.
struct HandedOn {
  std::string_view kind;  // the message's kind, for the metrics
  // Gets the one reply text; null when the request is answered at once with the empty body.
  std::shared_ptr<message::ReplyChannel> reply;
  // Set for a retry; with no reply channel, the outcome of the immediate answer.
  std::string_view outcome;
  // The message in the retry cache, told when its reply reaches a client; null without one.
  RetryCache* cache = nullptr;
  std::shared_ptr<RetryCache::Entry> entry;
};

// What the retry line says the retry got.
std::string_view retryAnswer(RetryCache::Retry retry) {
  switch (retry) {
    case RetryCache::Retry::reply:
      return "answered with the first attempt's reply";
    case RetryCache::Retry::notReady:
      return "answered with the empty body, the reply was not ready";
    case RetryCache::Retry::waiting:
      break;
  }
  return "waiting for the first attempt's reply";
}

// Reads the POSTed message and hands it to the session manager, or answers it from the retry
// cache. A coroutine of its own, so that the message record and the admission are gone from
// the frame that waits for the reply (thousands of hand-overs can wait at once).
boost::asio::awaitable<HandedOn> handOn(Request& request, const message::Account& account) {
  auto [v, valid] = takeWechatInput(request, account);
  HandedOn out{callbackKind(v, valid), nullptr, {}, nullptr, nullptr};
  auto executor = co_await boost::asio::this_coro::executor;
  auto reply = std::make_shared<message::ReplyChannel>(executor, 1);
  v.instantResponse = reply;
  if (!valid) {
    base::logLine("Error:  Invalid Input ", base::Priority::warning);
    out.outcome = "undecodable";
    co_return out;
  }
  RetryCache* cache = processRetryCache();
  std::optional<std::string> identity;
  if (cache) identity = messageIdentity(v);
  RetryCache::Admission admission{true, nullptr};
  std::shared_ptr<message::ReplyChannel> built;
  std::shared_ptr<SharedLease> lease;  // this instance's claim in Redis
  std::string user = v.header.FromUserName;
  if (identity) {
    admission = cache->admit(*identity, reply);
    bool mine = true;  // the first attempt here is the first anywhere unless Redis knows it
    if (admission.first && store::sharedAsyncRedis()) {  // without Redis: no extra step at all
      const std::string& claimed = *identity;
      lease = co_await claimSharedIdentity(claimed, cache->settings().window);
      mine = lease != nullptr;
    }
    if (admission.first && !mine) {
      // Another instance has the first attempt; its reply answers this one and later ones here.
      admission.first = false;
      admission.retry = RetryCache::Retry::waiting;
      startRelay(executor, cache, admission.entry, *identity, std::move(v), account);
    }
    out.cache = cache;
    out.entry = admission.entry;
    if (!admission.first) {
      base::logLine("retry of an earlier message (" + *identity +
                    "): " + std::string(retryAnswer(admission.retry)));
      out.outcome = "retry";
    } else {
      // The handling answers on a channel of its own; the cache passes the reply on to the
      // attempts that are open when it comes.
      built = std::make_shared<message::ReplyChannel>(executor, 1);
      v.instantResponse = built;
      if (cache->settings().deadline.count() > 0) {
        startDeadline(executor, cache, admission.entry, user, account);
      }
    }
  }
  if (admission.first) {
    bool queued = co_await conversation::globalSessionManager().enqueue(std::move(v));
    // A message that cannot be queued gets no reply; answer at once with the empty body.
    if (!identity && !queued) {
      out.outcome = "empty";
      co_return out;
    }
    if (!queued) {
      cache->complete(admission.entry, std::string());
      publishSharedReply(lease, std::string(), false);
    } else if (identity) {
      startFinish(executor, cache, admission.entry, built, user, std::move(lease), account);
    }
  }
  out.reply = std::move(reply);
  co_return out;
}

}  // namespace

boost::asio::awaitable<Response> answerWechatPost(Request& request,
                                                  const message::Account& account) {
  // The server has read the whole body before the handler runs; a body that cannot be read
  // never reaches here (the connection's own failure path answers it).
  const auto started = std::chrono::steady_clock::now();
  HandedOn handed = co_await handOn(request, account);
  Response response;
  response.msg.set(http::field::content_type, "text/xml; charset=utf-8");
  if (handed.reply) {
    // Exactly one text arrives, even when the client has gone away meanwhile.
    auto [ec, text] = co_await handed.reply->async_receive(kTuple);
    if (!ec) response.msg.body() = std::move(text);
    if (handed.outcome.empty()) handed.outcome = response.msg.body().empty() ? "empty" : "reply";
    if (handed.entry && !response.msg.body().empty()) {
      response.onDelivered = [cache = handed.cache, entry = handed.entry](bool delivered) {
        if (delivered) cache->delivered(entry);
      };
    }
  }
  metrics::countCallback(handed.kind, handed.outcome);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  metrics::observeReplyDuration(took.count());
  co_return response;
}

std::size_t lateRepliesInFlight() { return lateSends.load(); }

}  // namespace intake
