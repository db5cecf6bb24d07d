// Several instances of one account on one Redis, end to end: two real servers sharing a real
// redis-server (its own port and data directory) and one mock platform.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <future>
#include <regex>
#include <vector>

#include "deployment.hpp"
#include "redis_server.hpp"
#include "store/redis.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;
using testsupport::HttpResponse;
using testsupport::RedisServer;
using testsupport::TempDir;
using testsupport::WechatServer;

using testsupport::kHandOver;

std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Two servers of one account on one Redis and one mock: `a` is the deployment's own server,
// `b` a second one in a directory of its own (its own token file and session files).
class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis = std::make_unique<RedisServer>(redisDir, password());
    ASSERT_TRUE(redis->up());
    std::string passwordFile;
    if (!password().empty()) {
      testsupport::writeFile(redisDir.file("redis.pw"), password() + "\n");
      passwordFile = R"(,"PasswordFile":")" + redisDir.file("redis.pw") + "\"";
    }
    DeploymentOptions o;
    o.extraDeploy =
        R"("Redis":{"Address":")" + redis->address() + "\"" + passwordFile + "}," + extraDeploy();
    d = std::make_unique<Deployment>(o);
    b = std::make_unique<WechatServer>(bDir, d->settings());
    ASSERT_TRUE(b->up()) << b->log();
    store::RedisOptions ro;
    ro.address = redis->address();
    ro.password = password();
    ro.retryAfter = std::chrono::milliseconds(0);  // the test's own commands always try
    client = std::make_unique<store::RedisClient>(ro);
  }
  void TearDown() override {
    if (d) {
      EXPECT_EQ(d->sanitizerFindings(), "");
    }
    if (b) {
      EXPECT_EQ(b->sanitizerFindings(), "");
    }
  }
  virtual std::string extraDeploy() { return ""; }
  virtual std::string password() { return ""; }

  WechatServer& a() { return *d->server; }

  // The records of `user` inside the procedure GetBasicUserInfo, asking for the name, as the
  // JSON the server writes: put in Redis, and returned (session, chat state).
  std::pair<std::string, std::string> putInsideAProcedure(const std::string& user) {
    const std::string prefix = "wechat:" + d->account.appid + ":";
    const std::string future = std::to_string(std::time(nullptr) + 3600);
    std::string session = R"({"OpenID":")" + user +
                          R"(","Procedure":"GetBasicUserInfo","CreateAt":1,"UpdateAt":1,)"
                          R"("Expire":)" +
                          future + R"(,"KvPair":{}})";
    std::string state = R"({"OpenID":")" + user +
                        R"(","Procedure":"GetBasicUserInfo","Name":"AskName","Expire":)" + future +
                        R"(,"Save":null})";
    EXPECT_EQ(client->command({"SET", prefix + "session:" + user, session}).text, "OK");
    EXPECT_EQ(client->command({"SET", prefix + "procedure:GetBasicUserInfo:" + user, state}).text,
              "OK");
    return {session, state};
  }

  // POSTs a platform message from `from` to `server`, as the platform does.
  HttpResponse post(const WechatServer& server, const std::string& from, const std::string& type,
                    const std::string& inner) const {
    std::string encrypt;
    std::string body = testsupport::envelopeBody(
        testsupport::messageXml(from, d->account.publicAccountID, type, inner), encrypt);
    return testsupport::httpPost(server.url(testsupport::callbackTarget(d->account, encrypt, from)),
                                 body, {"Content-Type: text/xml"});
  }
  std::future<HttpResponse> postLater(const WechatServer& server, const std::string& from,
                                      const std::string& inner) {
    return std::async(std::launch::async,
                      [=, this, &server] { return post(server, from, "text", inner); });
  }

  std::size_t tokenFetches() const {
    return d->mock->requestsTo("/cgi-bin/token").size() +
           d->mock->requestsTo("/cgi-bin/stable_token").size();
  }
  // The access token of each customer-service send the mock received, in order.
  std::vector<std::string> kfSendTokens() const {
    std::vector<std::string> out;
    for (const auto& r : d->mock->requestsTo("/cgi-bin/message/custom/send")) {
      std::string target(r.at("target").as_string());
      auto pos = target.find("access_token=");
      if (pos == std::string::npos) {
        out.emplace_back();
        continue;
      }
      pos += 13;
      out.push_back(target.substr(pos, target.find('&', pos) - pos));
    }
    return out;
  }
  // The tokens the mock issued, in order.
  std::vector<std::string> issuedTokens() const {
    std::vector<std::string> out;
    boost::json::value tokens =
        boost::json::parse(testsupport::httpGet(d->mockURL("/_mock/tokens")).body);
    for (const auto& t : tokens.as_array()) out.emplace_back(t.as_string());
    return out;
  }
  std::string storedToken() {
    return client->command({"GET", "wechat:" + d->account.appid + ":access_token"}).text;
  }

  TempDir redisDir, bDir;
  std::unique_ptr<RedisServer> redis;
  std::unique_ptr<Deployment> d;
  std::unique_ptr<WechatServer> b;
  std::unique_ptr<store::RedisClient> client;
};

// Customer-service sends of both instances at once, with a mock that rejects every token but the
// latest: one fetch serves both, and every send goes through at the first try.
TEST_F(TwoInstancesTest, FetchOneTokenBetweenThemAndShareIt) {
  d->mockBehaviour(R"({"check_token":true})");
  std::vector<std::future<HttpResponse>> replies;
  for (int i = 0; i < 4; ++i) {
    std::string id = std::to_string(i);
    replies.push_back(
        postLater(a(), "two-a" + id,
                  cdata("Content", "转接") + "<MsgId>" + std::to_string(100 + i) + "</MsgId>"));
    replies.push_back(
        postLater(*b, "two-b" + id,
                  cdata("Content", "转接") + "<MsgId>" + std::to_string(200 + i) + "</MsgId>"));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(tokenFetches(), 1u);
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(kfSendTokens(), std::vector<std::string>(8, issued[0]));
  EXPECT_EQ(count(a().log() + b->log(), "access token rejected"), 0u);
  // Redis holds the token file's JSON, and it is the token the mock issued.
  std::string stored = storedToken();
  EXPECT_NE(stored.find("{\"access_token\":\"" + issued[0] + "\","), std::string::npos) << stored;
  std::string fileA = testsupport::readFile(d->dir.file("token.json"));
  std::string fileB = testsupport::readFile(bDir.file("token.json"));
  EXPECT_TRUE(stored == fileA || stored == fileB) << stored;
  auto ttl = client->command({"TTL", "wechat:" + d->account.appid + ":access_token"});
  EXPECT_GT(ttl.integer, 0);
  EXPECT_LE(ttl.integer, 7200);
}

// A token the platform stops accepting (another party fetched one) is renewed once, by the
// instance that met the rejection; the other instance takes the renewed token from Redis.
TEST_F(TwoInstancesTest, ARejectedTokenIsRecoveredOnceForBoth) {
  d->mockBehaviour(R"({"check_token":true})");
  ASSERT_EQ(post(a(), "rej-1", "text", cdata("Content", "转接") + "<MsgId>301</MsgId>").status,
            200);
  ASSERT_EQ(tokenFetches(), 1u);
  // Someone else fetches: the token the instances hold is no longer the latest.
  testsupport::httpGet(d->mockURL("/cgi-bin/token?grant_type=client_credential&appid=x&secret=y"));
  ASSERT_EQ(post(a(), "rej-2", "text", cdata("Content", "转接") + "<MsgId>302</MsgId>").status,
            200);
  ASSERT_EQ(post(*b, "rej-3", "text", cdata("Content", "转接") + "<MsgId>303</MsgId>").status, 200);
  EXPECT_EQ(tokenFetches(), 3u);  // the instances' two and the outsider's one
  EXPECT_EQ(count(a().log(), "access token rejected"), 1u);
  EXPECT_EQ(count(b->log(), "access token rejected"), 0u);
  // rej-2's send was repeated once with the renewed token, which rej-3's used too.
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(kfSendTokens(), (std::vector<std::string>{issued[0], issued[0], issued[2], issued[2]}));
}

// The platform's retry of a message lands on the other instance, while the first one still
// handles it and after: it is recognised there and answered with the first attempt's bytes, and
// the message is handled once (one customer-service text).
TEST_F(TwoInstancesTest, ARetryOnTheOtherInstanceGetsTheFirstInstancesReply) {
  d->mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":1500}})");
  const std::string inner = cdata("Content", "转接") + "<MsgId>501</MsgId>";
  auto first = postLater(a(), "retry-x", inner);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !d->mock->requestsTo("/cgi-bin/message/custom/send").empty(); }));
  HttpResponse pending = post(*b, "retry-x", "text", inner);
  HttpResponse answered = first.get();
  ASSERT_EQ(answered.status, 200);
  EXPECT_NE(testsupport::openReply(d->account, answered.body).xml.find("转接"), std::string::npos);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, answered.body);
  HttpResponse later = post(*b, "retry-x", "text", inner);
  EXPECT_EQ(later.body, answered.body);
  EXPECT_EQ(d->mock->requestsTo("/cgi-bin/message/custom/send").size(), 1u);
  EXPECT_EQ(count(b->log(), "retry of an earlier message"), 2u);
  EXPECT_EQ(count(a().log(), "retry of an earlier message"), 0u);
  // The second instance never handled it: no worker for the follower there.
  EXPECT_EQ(count(b->log(), "SessionMgr : incoming msg retry-x"), 0u);
}

// The instance handling a message dies (kill -9) while its customer-service send is held: the
// platform's retry on the other instance finds the claim, waits for its lease to lapse, takes it
// over and answers it. The hand-over text then goes out a second time: the dead instance's send
// may or may not have reached the platform, and a repeated text is the better failure than a
// follower who never gets an answer.
TEST_F(TwoInstancesTest, TheClaimOfAKilledInstanceIsTakenOverAfterItsLease) {
  d->mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":60000}})");
  const std::string inner = cdata("Content", "转接") + "<MsgId>701</MsgId>";
  auto lost = postLater(a(), "lease-x", inner);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !d->mock->requestsTo("/cgi-bin/message/custom/send").empty(); }));
  a().process().kill(SIGKILL);
  a().process().waitExit();
  d->mockBehaviour(R"({"delay_ms":{}})");
  HttpResponse retry = post(*b, "lease-x", "text", inner);
  ASSERT_EQ(retry.status, 200);
  EXPECT_NE(testsupport::openReply(d->account, retry.body).xml.find("转接"), std::string::npos);
  EXPECT_EQ(count(b->log(), "retry of an earlier message ("), 2u);
  EXPECT_EQ(count(b->log(), "lapsed; taken over, handled here"), 1u);
  EXPECT_EQ(count(b->log(), "SessionMgr : incoming msg lease-x"), 1u);
  EXPECT_EQ(d->mock->requestsTo("/cgi-bin/message/custom/send").size(), 2u);
  // A later attempt gets the reply at once from Redis, where the taking instance stored it.
  HttpResponse later = post(*b, "lease-x", "text", inner);
  EXPECT_EQ(later.body, retry.body);
  EXPECT_EQ(count(b->log(), "SessionMgr : incoming msg lease-x"), 1u);
  lost.wait();
}

// A live instance whose handling outlasts the lease renews its claim: the retry on the other
// instance waits for its reply and never handles the message itself.
TEST_F(TwoInstancesTest, AClaimRenewedByALiveSlowInstanceIsNotTakenOver) {
  d->mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":4500}})");
  const std::string inner = cdata("Content", "转接") + "<MsgId>702</MsgId>";
  auto first = postLater(a(), "lease-y", inner);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !d->mock->requestsTo("/cgi-bin/message/custom/send").empty(); }));
  HttpResponse retry = post(*b, "lease-y", "text", inner);
  HttpResponse answered = first.get();
  ASSERT_EQ(answered.status, 200);
  EXPECT_NE(testsupport::openReply(d->account, answered.body).xml.find("转接"), std::string::npos);
  EXPECT_EQ(retry.body, answered.body);
  EXPECT_EQ(d->mock->requestsTo("/cgi-bin/message/custom/send").size(), 1u);
  EXPECT_EQ(count(b->log(), "taken over"), 0u);
  EXPECT_EQ(count(b->log(), "SessionMgr : incoming msg lease-y"), 0u);
}

// A follower inside a procedure, whose records are in Redis: the first instance answers inside
// the procedure; once it is killed, the second one goes on with the same records.
TEST_F(TwoInstancesTest, AFollowerInAProcedureContinuesOnTheOtherInstance) {
  const std::string user = "proc-u";
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const long future = std::time(nullptr) + 3600;
  const std::string session = "{\"OpenID\":\"" + user +
                              "\",\"Procedure\":\"GetBasicUserInfo\",\"CreateAt\":1,"
                              "\"UpdateAt\":1,\"Expire\":" +
                              std::to_string(future) + ",\"KvPair\":{}}";
  const std::string state = "{\"OpenID\":\"" + user +
                            "\",\"Procedure\":\"GetBasicUserInfo\",\"Name\":\"AskName\","
                            "\"Expire\":" +
                            std::to_string(future) + ",\"Save\":{\"k\":\"v\"}}";
  ASSERT_EQ(client->command({"SET", prefix + "session:" + user, session}).text, "OK");
  ASSERT_EQ(client->command({"SET", prefix + "procedure:GetBasicUserInfo:" + user, state}).text,
            "OK");
  // Inside the procedure the reply is empty; outside it would echo the text with the hint.
  HttpResponse first = post(a(), user, "text", cdata("Content", "王更新") + "<MsgId>601</MsgId>");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(testsupport::openReply(d->account, first.body).xml, "");
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return a().log().find("destroy session " + user) != std::string::npos; }));
  a().process().kill(SIGKILL);
  a().process().waitExit();
  HttpResponse second = post(*b, user, "text", cdata("Content", "hi") + "<MsgId>602</MsgId>");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(testsupport::openReply(d->account, second.body).xml, "");
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return b->log().find("destroy session " + user) != std::string::npos; }));
  // The records are where they were, with the same bytes, and each instance that handled the
  // follower has written them through to its own files too.
  EXPECT_EQ(client->command({"GET", prefix + "session:" + user}).text, session);
  EXPECT_EQ(client->command({"GET", prefix + "procedure:GetBasicUserInfo:" + user}).text, state);
  auto ttl = client->command({"TTL", prefix + "session:" + user});
  EXPECT_GT(ttl.integer, 3600);  // written back with the expiry rule: Expire plus a day
  for (const auto* dir : {&d->dir, &bDir}) {
    EXPECT_EQ(testsupport::readFile(dir->file("sessions/" + user + ".json")), session);
    EXPECT_EQ(testsupport::readFile(dir->file("procedure/GetBasicUserInfo/" + user + ".json")),
              state);
  }
  EXPECT_EQ(b->log().find("echoCommand"), std::string::npos);
}

class PasswordTwoInstancesTest : public TwoInstancesTest {
 protected:
  std::string password() override { return "redis-S3cret-pw"; }
};

// Redis goes away while both instances serve, and comes back: both keep answering throughout,
// each says so once per change, and they use Redis again once it answers.
TEST_F(PasswordTwoInstancesTest, RedisStoppedInTheMiddleBothKeepAnsweringAndSaySoOnce) {
  int id = 800;
  auto echo = [&](WechatServer& server, const std::string& user) {
    HttpResponse r = post(server, user, "text",
                          cdata("Content", "hi") + "<MsgId>" + std::to_string(++id) + "</MsgId>");
    return r.status == 200 &&
           testsupport::openReply(d->account, r.body).xml.find("<Content><![CDATA[hi") !=
               std::string::npos;
  };
  EXPECT_TRUE(echo(a(), "down-a"));
  EXPECT_TRUE(echo(*b, "down-b"));
  // The token is in Redis and in the file of the instance that fetched it.
  ASSERT_EQ(post(a(), "down-kf", "text", cdata("Content", "转接") + "<MsgId>799</MsgId>").status,
            200);
  redis->stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(echo(a(), "down-a"));
    EXPECT_TRUE(echo(*b, "down-b"));
  }
  // A platform call still finds the token, in the local file.
  ASSERT_EQ(post(a(), "down-kf", "text", cdata("Content", "转接") + "<MsgId>798</MsgId>").status,
            200);
  EXPECT_EQ(tokenFetches(), 1u);
  const std::string unreachable = "redis " + redis->address() + " unreachable: ";
  const std::string back = "redis " + redis->address() + " reachable again";
  EXPECT_EQ(count(a().log(), unreachable), 1u);
  EXPECT_EQ(count(b->log(), unreachable), 1u);
  EXPECT_NE(a().log().find("; using local files"), std::string::npos);

  redis->start();
  ASSERT_TRUE(redis->up());
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return echo(a(), "up-a") && echo(*b, "up-b") && a().log().find(back) != std::string::npos &&
           b->log().find(back) != std::string::npos;
  }));
  EXPECT_EQ(count(a().log(), back), 1u);
  EXPECT_EQ(count(b->log(), back), 1u);
  EXPECT_EQ(count(a().log() + b->log(), unreachable), 2u);
  // Back on Redis: a procedure put there is seen (the reply is empty instead of the echo).
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  client->command({"SET", prefix + "session:up-p",
                   R"({"OpenID":"up-p","Procedure":"GetBasicUserInfo","CreateAt":1,"UpdateAt":1,)"
                   R"("Expire":)" +
                       future + R"(,"KvPair":{}})"});
  client->command({"SET", prefix + "procedure:GetBasicUserInfo:up-p",
                   R"({"OpenID":"up-p","Procedure":"GetBasicUserInfo","Name":"AskName","Expire":)" +
                       future + R"(,"Save":null})"});
  HttpResponse inside = post(*b, "up-p", "text", cdata("Content", "hi") + "<MsgId>899</MsgId>");
  EXPECT_EQ(testsupport::openReply(d->account, inside.body).xml, "");
  // The password reaches neither log.
  EXPECT_EQ(a().log().find(password()), std::string::npos);
  EXPECT_EQ(b->log().find(password()), std::string::npos);
}

// Redis restarts (losing everything: no persistence) under a follower inside a procedure: the
// instance that keeps the follower answers inside the procedure throughout, from its own copies
// while Redis is away, and once Redis is back every record is in Redis again.
TEST_F(TwoInstancesTest, ARedisRestartTakesNoFollowerOutOfItsProcedureAndLosesNoRecord) {
  const std::string user = "outage-u";
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const auto [session, state] = putInsideAProcedure(user);
  int id = 1000;
  auto inside = [&] {
    HttpResponse r = post(a(), user, "text",
                          cdata("Content", "hi") + "<MsgId>" + std::to_string(++id) + "</MsgId>");
    return r.status == 200 && testsupport::openReply(d->account, r.body).xml.empty();
  };
  auto sessionEnded = [&](std::size_t n) {
    return testsupport::waitUntil([&] { return count(a().log(), "destroy session " + user) >= n; });
  };
  ASSERT_TRUE(inside());
  ASSERT_TRUE(sessionEnded(1));
  redis->stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(inside()) << "message " << i << " while Redis is away";
    ASSERT_TRUE(sessionEnded(static_cast<std::size_t>(i) + 2));
  }
  redis->start();
  ASSERT_TRUE(redis->up());
  // Back on Redis (the restart lost every record): the follower stays inside the procedure,
  // and its records are in Redis again.
  std::size_t sessions = 4;
  EXPECT_TRUE(testsupport::waitUntil([&] {
    if (!inside() || !sessionEnded(++sessions)) return false;
    return client->command({"GET", prefix + "session:" + user}).text == session &&
           client->command({"GET", prefix + "procedure:GetBasicUserInfo:" + user}).text == state;
  })) << "the records are not back in Redis";
  EXPECT_EQ(a().log().find("echoCommand"), std::string::npos);
}

// What was written while Redis was away reaches it once it is back, though no further message
// comes to the instance: an idle instance keeps no write only in its memory and its files.
TEST_F(TwoInstancesTest, WritesMadeWhileRedisWasAwayReachItWithoutAnotherMessage) {
  const std::string user = "idle-u";
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const std::pair<std::string, std::string> records = putInsideAProcedure(user);
  int id = 1300;
  auto inside = [&](std::size_t sessions) {
    HttpResponse r = post(a(), user, "text",
                          cdata("Content", "hi") + "<MsgId>" + std::to_string(++id) + "</MsgId>");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(testsupport::openReply(d->account, r.body).xml, "") << "taken out of it";
    return testsupport::waitUntil(
        [&] { return count(a().log(), "destroy session " + user) >= sessions; });
  };
  ASSERT_TRUE(inside(1));  // its records are in this instance's files too now
  redis->stop();
  ASSERT_TRUE(inside(2));  // decided on the files; its writes are owed to Redis
  redis->start();          // empty: the restart lost both records
  ASSERT_TRUE(redis->up());
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return client->command({"GET", prefix + "session:" + user}).text == records.first &&
           client->command({"GET", prefix + "procedure:GetBasicUserInfo:" + user}).text ==
               records.second;
  })) << "the records written during the outage never reached Redis";
  EXPECT_GT(client->command({"TTL", prefix + "session:" + user}).integer, 3600);
  const std::string sent = "redis " + redis->address() +
                           ": 2 owed writes sent again, 0 of them dropped for a newer record there";
  EXPECT_TRUE(testsupport::waitUntil([&] { return a().log().find(sent) != std::string::npos; }))
      << a().log();
  EXPECT_EQ(count(a().log(), "owed writes sent again"), 1u);
  EXPECT_EQ(count(a().log(), "SessionMgr : incoming msg " + user + " "), 2u);  // none since
}

// A decision taken on the local copy while Redis was away does not undo a newer record another
// instance wrote: the owed writes go out as soon as Redis is back, and Redis keeps the newer one.
TEST_F(TwoInstancesTest, AnOwedWriteNeverOverwritesANewerRecord) {
  const std::string user = "owed-u";
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const std::string sessionKey = prefix + "session:" + user;
  const std::string stateKey = prefix + "procedure:GetBasicUserInfo:" + user;
  putInsideAProcedure(user);
  ASSERT_EQ(post(a(), user, "text", cdata("Content", "hi") + "<MsgId>1101</MsgId>").status, 200);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return a().log().find("destroy session " + user) != std::string::npos; }));
  // Another instance ends the procedure, at a time later than the decision this instance takes
  // below (its clock is a minute ahead): Redis holds neither record, only their times. Saved, so
  // that Redis holds them when it comes back: this instance never reaches Redis without them.
  const std::string later = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count() +
                                           60000);
  ASSERT_EQ(client->command({"DEL", sessionKey, stateKey}).integer, 2);
  ASSERT_EQ(client->command({"SET", sessionKey + "@at", later}).text, "OK");
  ASSERT_EQ(client->command({"SET", stateKey + "@at", later}).text, "OK");
  ASSERT_EQ(client->command({"SAVE"}).text, "OK");
  redis->stop();
  // Decided on this instance's files: still inside the procedure; both records are owed.
  HttpResponse away = post(a(), user, "text", cdata("Content", "hi") + "<MsgId>1102</MsgId>");
  ASSERT_EQ(away.status, 200);
  EXPECT_EQ(testsupport::openReply(d->account, away.body).xml, "");
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return count(a().log(), "destroy session " + user) == 2; }));
  redis->start();  // with what was saved
  ASSERT_TRUE(redis->up());
  // The test's own connections went with the restart.
  ASSERT_TRUE(testsupport::waitUntil([&] { return client->command({"PING"}).reachable(); }));
  // With no further message the instance sends both, and Redis drops both.
  const std::string sent = "redis " + redis->address() +
                           ": 2 owed writes sent again, 2 of them dropped for a newer record there";
  EXPECT_TRUE(testsupport::waitUntil([&] { return a().log().find(sent) != std::string::npos; }))
      << a().log();
  EXPECT_EQ(client->command({"GET", sessionKey}).kind, store::RedisReply::Kind::nil);
  EXPECT_EQ(client->command({"GET", stateKey}).kind, store::RedisReply::Kind::nil);
  EXPECT_EQ(client->command({"GET", sessionKey + "@at"}).text, later);
  // The next message reads the newer decision: outside the procedure, the text is echoed.
  HttpResponse r = post(a(), user, "text", cdata("Content", "hi") + "<MsgId>1103</MsgId>");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(testsupport::openReply(d->account, r.body).xml.find("<Content><![CDATA[hi"),
            std::string::npos);
  EXPECT_EQ(client->command({"GET", stateKey}).kind, store::RedisReply::Kind::nil);
}

// The Redis work of one message, seen by Redis itself (MONITOR): the claim and each read of the
// records are one command each, a record Redis does not hold is not removed, and the reply is
// stored once.
TEST_F(TwoInstancesTest, AMessageCostsAFewRoundTripsToRedis) {
  testsupport::Process monitor("monitor", "/usr/bin/redis-cli",
                               {"-h", "127.0.0.1", "-p", std::to_string(redis->port()), "monitor"},
                               redisDir.path());
  ASSERT_TRUE(testsupport::waitUntil([&] { return monitor.stdoutText().find("OK") == 0; }));
  HttpResponse r = post(a(), "rt-u", "text", cdata("Content", "hi") + "<MsgId>1201</MsgId>");
  ASSERT_EQ(r.status, 200);
  std::string all;  // the commands of the instance, not those its scripts make
  std::size_t lines = 0;
  auto read = [&] {
    all.clear();
    lines = 0;
    std::string out = monitor.stdoutText();
    for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
      std::string line = out.substr(pos, end - pos);
      if (line.find(" lua] ") != std::string::npos || line.find('"') == std::string::npos) continue;
      all += line + "\n";
      ++lines;
    }
    return all.find("] \"SET\" \"") != std::string::npos;  // the stored reply, the last step
  };
  ASSERT_TRUE(testsupport::waitUntil(read)) << all;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return a().log().find("destroy session rt-u") != std::string::npos; }));
  read();
  // The claim, the manager's read, the handling's read, the stored reply.
  EXPECT_LE(lines, 4u) << all;
  EXPECT_EQ(count(all, "\"EVAL\""), lines - 1) << all;
  EXPECT_EQ(count(all, "\"SET\""), 1u) << all;
  monitor.kill(SIGTERM);
}

// nginx with the shipped configuration (deploy/nginx-two-instances.conf, on loopback and
// without TLS) in front of the two instances.
class NginxFront {
 public:
  NginxFront(const TempDir& dir, int portA, int portB) : port_(testsupport::freePort()) {
    std::string conf =
        testsupport::readFile(std::string(WXS_SOURCE_DIR) + "/deploy/nginx-two-instances.conf");
    std::string site;
    int upstream = 0;
    std::size_t pos = 0;
    while (pos < conf.size()) {
      std::size_t end = conf.find('\n', pos);
      if (end == std::string::npos) end = conf.size();
      std::string line = conf.substr(pos, end - pos);
      pos = end + 1;
      if (line.find("ssl") != std::string::npos) continue;  // no certificate here
      std::smatch m;
      static const std::regex server(R"(^(\s*server )[0-9.]+:65500(.*)$)");
      if (std::regex_match(line, m, server)) {
        line = m[1].str() + "127.0.0.1:" + std::to_string(upstream++ == 0 ? portA : portB) +
               m[2].str();
      }
      if (line.find("server_name") != std::string::npos) {
        line += "\n    listen 127.0.0.1:" + std::to_string(port_) + ";";
      }
      site += line + "\n";
    }
    found_ = upstream == 2;
    testsupport::writeFile(dir.file("nginx-site.conf"), site);
    testsupport::writeFile(dir.file("nginx.conf"),
                           "daemon off;\nmaster_process off;\npid " + dir.file("nginx.pid") +
                               ";\nerror_log " + dir.file("nginx-error.log") +
                               ";\nevents {}\nhttp {\naccess_log off;\n" +
                               "client_body_temp_path " + dir.path() + ";\nproxy_temp_path " +
                               dir.path() + ";\ninclude " + dir.file("nginx-site.conf") + ";\n}\n");
    process_ = std::make_unique<testsupport::Process>(
        "nginx", "/usr/sbin/nginx",
        std::vector<std::string>{"-p", dir.path(), "-c", dir.file("nginx.conf")}, dir.path());
    up_ = found_ && testsupport::waitForPort(port_);
  }
  bool up() const { return up_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::string log() const { return process_->stderrText(); }

 private:
  int port_;
  bool found_ = false;
  bool up_ = false;
  std::unique_ptr<testsupport::Process> process_;
};

// Behind the shipped nginx configuration one follower's messages go to one instance; when that
// instance dies the other one takes the follower over, inside the same procedure.
TEST_F(TwoInstancesTest, BehindTheShippedNginxAFollowerStaysOnOneInstanceAndMovesWhenItDies) {
  TempDir nginxDir;
  NginxFront front(nginxDir, a().port(), b->port());
  ASSERT_TRUE(front.up()) << front.log();
  auto viaFront = [&](const std::string& from, const std::string& text, int msgId) {
    std::string encrypt;
    std::string body =
        testsupport::envelopeBody(testsupport::messageXml(from, d->account.publicAccountID, "text",
                                                          cdata("Content", text) + "<MsgId>" +
                                                              std::to_string(msgId) + "</MsgId>"),
                                  encrypt);
    return testsupport::httpPost(front.url(testsupport::callbackTarget(d->account, encrypt, from)),
                                 body, {"Content-Type: text/xml"});
  };
  const std::string prefix = "wechat:" + d->account.appid + ":";
  const std::string future = std::to_string(std::time(nullptr) + 3600);
  // Enough followers that some hash to each instance whatever ports the instances got (with 6,
  // all of them went to one instance in about one run in 64).
  std::vector<std::string> users;
  for (int i = 0; i < 24; ++i) users.push_back("ngx-" + std::to_string(i));
  for (const auto& user : users) {
    client->command({"SET", prefix + "session:" + user,
                     R"({"OpenID":")" + user +
                         R"(","Procedure":"GetBasicUserInfo","CreateAt":1,"UpdateAt":1,"Expire":)" +
                         future + R"(,"KvPair":{}})"});
    client->command({"SET", prefix + "procedure:GetBasicUserInfo:" + user,
                     R"({"OpenID":")" + user +
                         R"(","Procedure":"GetBasicUserInfo","Name":"AskName","Expire":)" + future +
                         R"(,"Save":null})"});
  }
  int id = 900;
  for (int round = 0; round < 3; ++round) {
    for (const auto& user : users) {
      HttpResponse r = viaFront(user, "hi", ++id);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(testsupport::openReply(d->account, r.body).xml, "");  // inside the procedure
    }
  }
  // Each follower went to exactly one instance, all three times.
  std::vector<std::string> onA;
  for (const auto& user : users) {
    std::size_t na = count(a().log(), "SessionMgr : incoming msg " + user + " ");
    std::size_t nb = count(b->log(), "SessionMgr : incoming msg " + user + " ");
    EXPECT_EQ(na + nb, 3u) << user;
    EXPECT_TRUE(na == 0 || nb == 0) << user;
    if (na == 3) onA.push_back(user);
  }
  ASSERT_FALSE(onA.empty()) << "no follower hashed to the first instance";
  a().process().kill(SIGKILL);
  a().process().waitExit();
  for (const auto& user : onA) {
    HttpResponse r = viaFront(user, "hi", ++id);
    ASSERT_EQ(r.status, 200) << user;
    EXPECT_EQ(testsupport::openReply(d->account, r.body).xml, "") << user;
    EXPECT_EQ(count(b->log(), "SessionMgr : incoming msg " + user + " "), 1u) << user;
  }
}

class StableTwoInstancesTest : public TwoInstancesTest {
  std::string extraDeploy() override { return R"("TokenSource":"stable",)"; }
};

TEST_F(StableTwoInstancesTest, FetchOneStableTokenBetweenThem) {
  std::vector<std::future<HttpResponse>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(
        postLater(a(), "st-a" + std::to_string(i),
                  cdata("Content", "转接") + "<MsgId>40" + std::to_string(i) + "</MsgId>"));
    replies.push_back(
        postLater(*b, "st-b" + std::to_string(i),
                  cdata("Content", "转接") + "<MsgId>41" + std::to_string(i) + "</MsgId>"));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
  EXPECT_EQ(d->mock->requestsTo("/cgi-bin/stable_token").size(), 1u);
  EXPECT_EQ(d->mock->requestsTo("/cgi-bin/token").size(), 0u);
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(kfSendTokens(), std::vector<std::string>(6, issued[0]));
}

}  // namespace
