// Stops, restarts and slow replies end to end: SIGTERM with callbacks in flight, the stop's grace,
// the retry memory across a restart, sockets passed by a service manager, settings read again on
// SIGHUP, and replies that come after the platform's five seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "deployment.hpp"

namespace {

using testsupport::countOf;
using testsupport::Deployment;
using testsupport::DeploymentOptions;
using testsupport::HttpResponse;
using testsupport::kHandOver;
using testsupport::kHint;
using testsupport::waitUntil;

// One XML element with its value in a CDATA section. The value must not contain "]]>", which would
// end the section early.
std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

// The inner part of a text message whose content is the keyword for a hand-over. The id marks the
// message: a new id is a new message, the same id from the same user is a retry.
std::string handOver(int id) {
  return cdata("Content", "转接") + "<MsgId>" + std::to_string(id) + "</MsgId>";
}

// The fixture for one deployment. A test calls deploy() first, since the other helpers use `d`
// without checking it. TearDown() then looks for sanitizer reports, so these count against a test
// whose own checks passed.
class StopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (d) {
      EXPECT_EQ(d->sanitizerFindings(), "");
    }
  }
  // extraDeploy is spliced into the JSON of deploy_config.json, which is why the callers' text
  // ends in a comma. The reference stays good as long as `d` is not replaced, so a test calls this
  // once.
  Deployment& deploy(const std::string& extraDeploy = "", bool admin = false,
                     const std::string& replies = "") {
    DeploymentOptions o;
    o.extraDeploy = extraDeploy;
    o.adminListener = admin;
    o.replies = replies;
    d = std::make_unique<Deployment>(o);
    return *d;
  }
  std::future<HttpResponse> postLater(const std::string& from, const std::string& inner,
                                      long timeoutMs = 30000) {
    // std::launch::async puts the request on a thread of its own at once. The strings are captured
    // by copy because the caller's temporaries are gone by the time the thread reads them.
    return std::async(std::launch::async, [=, this] { return post(from, inner, timeoutMs); });
  }
  HttpResponse post(const std::string& from, const std::string& inner, long timeoutMs = 30000) {
    std::string encrypt;
    // Fills `encrypt` as well, so it must come before callbackTarget(), which needs that value for
    // the query of the same request.
    std::string body = testsupport::envelopeBody(
        testsupport::messageXml(from, d->account.publicAccountID, "text", inner), encrypt);
    testsupport::HttpRequest request;
    request.method = "POST";
    request.url = d->serverURL(testsupport::callbackTarget(d->account, encrypt, from));
    request.body = body;
    request.timeoutMs = timeoutMs;
    return testsupport::http(request);
  }
  // The text the reply carries, "" for an empty body.
  std::string content(const HttpResponse& r) {
    if (r.body.empty()) return "";
    std::string xml = testsupport::openReply(d->account, r.body).xml;
    auto start = xml.find("<Content><![CDATA[");
    auto end = xml.find("]]></Content>");
    // A reply without text content comes back as "?" and its XML, so it equals no expected text
    // and shows itself in the failure message.
    if (start == std::string::npos || end == std::string::npos) return "?" + xml;
    // 18 is the length of "<Content><![CDATA[". With "hi" inside and the tag at position 0, start
    // becomes 18, end is 20, and substr(18, 2) gives "hi".
    start += 18;
    return xml.substr(start, end - start);
  }
  // Waits until the mock has seen a customer-service message for each of the users. With a delay
  // set on that call, this is the sign that their callbacks are still in flight, so a signal sent
  // next meets them half done.
  bool sendsReached(const std::vector<std::string>& users) {
    return waitUntil([&] {
      for (const auto& u : users) {
        if (d->kfSendBodies(u).empty()) return false;
      }
      return true;
    });
  }
  std::unique_ptr<Deployment> d;
};

TEST_F(StopTest, SigtermAnswersEveryCallbackInFlightWritesItsRecordsAndExitsZero) {
  auto& dep = deploy();
  // Two seconds is long enough for the signal to arrive while all five wait, and well within the
  // ten seconds of grace.
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":2000}})");
  std::vector<std::string> users;
  std::vector<std::future<HttpResponse>> answers;
  // Five users with ids 9400 to 9404, so none is taken for a retry of another.
  for (int i = 0; i < 5; ++i) {
    users.push_back("stop-" + std::to_string(i));
    answers.push_back(postLater(users.back(), handOver(9400 + i)));
  }
  ASSERT_TRUE(sendsReached(users));  // every hand-over waits on its customer-service send
  dep.server->process().kill(SIGTERM);
  for (auto& a : answers) {
    HttpResponse r = a.get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(content(r), "转接" + kHint);
  }
  EXPECT_EQ(dep.server->process().waitExit(std::chrono::seconds(10)), 0);
  auto lines = dep.server->logLines();
  // The index of the first line with this prefix, or -1 when there is none. Comparing two indexes
  // compares the order in which the lines were logged.
  auto at = [&](const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(start, 0) == 0) return static_cast<long>(i);
    }
    return -1L;
  };
  // The 10 s are the default grace, as deploy() was given no StopGraceSeconds.
  long begun = at("stopping on SIGTERM: 5 requests in flight, up to 10 s to answer them");
  long ended = at("stopped after ");
  ASSERT_GE(begun, 0) << dep.server->log();
  ASSERT_GT(ended, begun) << dep.server->log();
  EXPECT_NE(lines[static_cast<std::size_t>(ended)].find(
                ": every request answered; 5 replies kept in retry_memory.json"),
            std::string::npos)
      << lines[static_cast<std::size_t>(ended)];
  for (const auto& u : users) {
    EXPECT_GT(ended, at("destroy session " + u)) << u << ": its records were not done";
  }
  struct stat st {};
  ASSERT_EQ(::stat(dep.dir.file("retry_memory.json").c_str(), &st), 0);
  // The file holds users' replies, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StopTest, AGraceOfZeroEndsAtOnceByTheSignal) {
  auto& dep = deploy(R"("StopGraceSeconds":0,)");
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":3000}})");
  auto answer = postLater("stop-now", handOver(9410));
  ASSERT_TRUE(sendsReached({"stop-now"}));
  dep.server->process().kill(SIGTERM);
  // 128 + 15 = 143, as against the 0 of a stop that ran its course.
  EXPECT_EQ(dep.server->process().waitExit(), 128 + SIGTERM);
  // Status 0 means that the client got no HTTP answer at all.
  EXPECT_EQ(answer.get().status, 0) << "the callback in flight gets no answer";
  EXPECT_EQ(countOf(dep.server->log(), "stopping on"), 0u);
}

TEST_F(StopTest, ACallbackStillRunningWhenTheGraceEndsIsLoggedAndTheExitIsZero) {
  // One second of grace against a send of five: the callback cannot be finished in time. That is
  // still an orderly stop, so the exit status is 0 and the log counts what was left.
  auto& dep = deploy(R"("StopGraceSeconds":1,)");
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":5000}})");
  auto answer = postLater("stop-slow", handOver(9420));
  ASSERT_TRUE(sendsReached({"stop-slow"}));
  dep.server->process().kill(SIGTERM);
  EXPECT_EQ(dep.server->process().waitExit(), 0);
  EXPECT_EQ(countOf(dep.server->log(),
                    "stopped at the end of the 1 s grace: 1 requests still "
                    "running; 0 replies kept in retry_memory.json"),
            1u)
      << dep.server->log();
  // Only waits for the client's thread to finish; what that client received is not part of the
  // test.
  answer.wait();
}

TEST_F(StopTest, ASecondSignalEndsTheStopAtOnce) {
  auto& dep = deploy();
  // Eight seconds would fit into the default grace of ten, so without the second signal this stop
  // would end with status 0.
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":8000}})");
  auto answer = postLater("stop-twice", handOver(9430));
  ASSERT_TRUE(sendsReached({"stop-twice"}));
  dep.server->process().kill(SIGTERM);
  // The second signal must wait for this line. Two SIGTERMs pending at the same time are merged
  // into one, and the server would see only the first.
  ASSERT_TRUE(waitUntil([&] { return countOf(dep.server->log(), "stopping on SIGTERM") == 1; }));
  dep.server->process().kill(SIGTERM);
  EXPECT_EQ(dep.server->process().waitExit(), 128 + SIGTERM);
  EXPECT_EQ(answer.get().status, 0);
}

TEST_F(StopTest, ARetryAfterARestartGetsTheFirstRepliesBytesFromTheSavedMemory) {
  auto& dep = deploy();
  HttpResponse first = post("stop-restart", handOver(9440));
  ASSERT_EQ(content(first), "转接" + kHint);
  dep.server->process().kill(SIGTERM);
  // The retry memory is written during the stop, so the file can be looked for only after the
  // exit.
  ASSERT_EQ(dep.server->process().waitExit(), 0);
  ASSERT_TRUE(testsupport::fileExists(dep.dir.file("retry_memory.json")));

  // The new server uses the same directory, where it finds the saved file. The old process has
  // already exited, so the two do not run side by side.
  dep.server = std::make_unique<testsupport::WechatServer>(dep.dir, dep.settings());
  // The helpers build their addresses from serverPort, so it has to follow the new server.
  dep.serverPort = dep.server->port();
  ASSERT_TRUE(dep.server->up()) << dep.server->log();
  HttpResponse retry = post("stop-restart", handOver(9440));
  // The whole encrypted body is compared, not just the text inside it. The single customer-service
  // send checked next shows that the hand-over was not done a second time.
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(dep.kfSendBodies("stop-restart").size(), 1u);
  EXPECT_EQ(countOf(dep.server->log(), "1 replies of the last run read from retry_memory.json"),
            1u);
  EXPECT_EQ(countOf(dep.server->log(), "): answered with the first attempt's reply"), 1u);
  // The file is gone once it has been read, so a later start cannot take up the same replies
  // again.
  EXPECT_FALSE(testsupport::fileExists(dep.dir.file("retry_memory.json")));
}

TEST_F(StopTest, SighupReadsTheSettingsAgainAndABrokenFileKeepsThoseInForce) {
  auto& dep = deploy();
  auto config = dep.dir.file("deploy_config.json");
  const std::string good = testsupport::readFile(config);
  // substr(1) drops the opening brace, so the new member goes in front of the existing ones:
  // {"Listen":... becomes {"StopGraceSeconds": 0, "Listen":... The file must therefore begin with
  // its brace.
  testsupport::writeFile(config, "{\"StopGraceSeconds\": 0, " + good.substr(1));
  dep.server->process().kill(SIGHUP);
  // Without this wait the broken text below could be in place before the first signal is handled,
  // and the good settings would never be read.
  ASSERT_TRUE(
      waitUntil([&] { return countOf(dep.server->log(), "reloaded deploy_config.json") == 1; }));
  testsupport::writeFile(config, "{\"StopGraceSeconds\": ");
  dep.server->process().kill(SIGHUP);
  ASSERT_TRUE(waitUntil([&] {
    return countOf(dep.server->log(),
                   "reload of deploy_config.json failed, the settings in force stay: "
                   "deploy_config.json: ") == 1;
  }));
  EXPECT_EQ(content(post("stop-hup", cdata("Content", "hi"))), "hi" + kHint);
  // The grace in force is still the one read by the good reload: none.
  dep.server->process().kill(SIGTERM);
  // The status tells which settings are in force: with the grace of zero from the good reload it
  // is 143, while a fall back to the default of ten seconds would give 0.
  EXPECT_EQ(dep.server->process().waitExit(), 128 + SIGTERM);
}

TEST_F(StopTest, SighupReadsTheReplyRulesAgainAndABrokenFileKeepsThoseInForce) {
  // Builds a rule file with one keyword, matched exactly, and the given answer. The text goes into
  // the JSON as it is, so it must not contain quotes or backslashes.
  auto rules = [](const std::string& text) {
    return R"({"keywords":[{"name":"问候","match":"exact","words":["你好"],"reply":{"text":")" +
           text + R"("}}]})";
  };
  auto& dep = deploy("", false, rules("旧的答复"));
  // Each call needs an id of its own. With a repeated one the server would take the message for a
  // retry and send the first answer again, whatever the rules now say.
  auto hello = [&](int id) {
    return content(
        post("stop-rules", cdata("Content", "你好") + "<MsgId>" + std::to_string(id) + "</MsgId>"));
  };
  EXPECT_EQ(hello(9470), "旧的答复");
  testsupport::writeFile(dep.dir.file("replies.json"), rules("新的答复"));
  dep.server->process().kill(SIGHUP);
  ASSERT_TRUE(waitUntil([&] {
    return countOf(dep.server->log(), "reloaded reply rules from replies.json") == 1;
  })) << dep.server->log();
  EXPECT_EQ(hello(9471), "新的答复");
  // Cut off inside the array, so it cannot be parsed; the answer after this signal must still be
  // the one from the last good file.
  testsupport::writeFile(dep.dir.file("replies.json"), "{\"keywords\": [");
  dep.server->process().kill(SIGHUP);
  ASSERT_TRUE(waitUntil([&] {
    return countOf(dep.server->log(),
                   "reload of reply rules from replies.json failed, the settings in force stay: "
                   "replies.json: ") == 1;
  })) << dep.server->log();
  EXPECT_EQ(hello(9472), "新的答复");
}

TEST_F(StopTest, AHandOverSlowerThanThePlatformsWaitAnswersAClientThatKeepsItsAttemptOpen) {
  auto& dep = deploy();
  // Longer than the platform's five seconds but shorter than the 30 s for which this client waits,
  // so the reply still reaches the attempt that asked for it and is not counted as lost.
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":8000}})");
  HttpResponse r = post("stop-patient", handOver(9450));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(content(r), "转接" + kHint);
  EXPECT_EQ(countOf(dep.server->log(), " lost: "), 0u);
}

TEST_F(StopTest, AReplyThatMissesEveryAttemptIsLoggedAndCountedOnce) {
  auto& dep = deploy("", true);
  dep.mockBehaviour(R"({"delay_ms":{"/cgi-bin/message/custom/send":2000}})");
  // The only attempt gives up after 1 s; no other comes.
  EXPECT_EQ(post("stop-lost", handOver(9460), 1000).status, 0);
  // The reply is ready after about two seconds, a second after its only client has gone.
  ASSERT_TRUE(
      waitUntil([&] { return countOf(dep.server->log(), "reply to stop-lost lost: ready ") == 1; },
                std::chrono::seconds(30)));
  std::string metrics = testsupport::httpGet(dep.adminURL("/metrics")).body;
  // The line break in front ties the name to the start of a line, which keeps out the comment
  // lines that also mention it; the one behind makes the value exactly 1, not 10.
  EXPECT_NE(metrics.find("\nwechat_replies_lost_total 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(countOf(dep.server->log(), " lost: "), 1u);
}

// A listening socket held by the test, as a service manager holds it across restarts.
class PassedSocketTest : public StopTest {
 protected:
  // The deployment starts no server. The test opens the listening socket itself and keeps it open,
  // so connections can queue in the kernel even while no server is running.
  void SetUp() override {
    DeploymentOptions o;
    o.startServer = false;
    d = std::make_unique<Deployment>(o);
    port = testsupport::freePort();
    fd = testsupport::listenLoopback(port);
    ASSERT_GE(fd, 0);
    d->serverPort = port;  // the tests' requests go to the passed socket
  }
  void TearDown() override {
    // Closes the test's own descriptor; -1 means that it was never opened or that the test has
    // already closed it.
    if (fd >= 0) ::close(fd);
    StopTest::TearDown();
  }
  // Starts a server in the deployment's directory and hands it the test's socket. Servers started
  // one after the other share that one socket, so the port stays open between them.
  std::unique_ptr<testsupport::Process> start(const std::string& name) {
    return std::make_unique<testsupport::Process>(
        name, testsupport::builtBinary("src/frame/wechat-server"), std::vector<std::string>{},
        d->dir.path(), std::map<std::string, std::string>{}, fd);
  }
  int port = 0;
  int fd = -1;
};

TEST_F(PassedSocketTest, TheServerServesASocketPassedBySystemdSocketActivate) {
  ::close(fd);  // systemd-socket-activate opens its own
  // Keeps TearDown() from closing the number again, when it might already belong to another
  // descriptor.
  fd = -1;
  // Listen names a port other than that of the passed socket, so the test can tell which of the
  // two the server opened.
  const int listenPort = testsupport::freePort();
  testsupport::ServerSettings s = d->settings();
  testsupport::WechatServer::writeConfigs(d->dir, s, listenPort);
  testsupport::Process server("server", "/usr/bin/systemd-socket-activate",
                              {"-l", "127.0.0.1:" + std::to_string(port), "--fdname=public",
                               testsupport::builtBinary("src/frame/wechat-server")},
                              d->dir.path());
  // systemd-socket-activate starts its program on the first connection, so this probe also brings
  // the server up.
  ASSERT_TRUE(testsupport::waitForPort(port));
  EXPECT_EQ(content(post("sa-user", cdata("Content", "hi"))), "hi" + kHint);
  EXPECT_EQ(countOf(server.stderrText(),
                    "serving the socket passed by the service manager instead of Listen"),
            1u)
      << server.stderrText();
  EXPECT_EQ(testsupport::connectLoopback(listenPort), -1) << "Listen was opened too";
  // Without --accept, systemd-socket-activate replaces itself with the server under the same
  // process id, so the signal reaches the server itself.
  server.kill(SIGTERM);
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_EQ(testsupport::sanitizerReport(server.stderrText()), "");
}

TEST_F(PassedSocketTest, ARestartWhileAClientKeepsSendingLosesNoRequest) {
  auto first = start("first");
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // A plain vector, written only by the client's thread and read here only after join(). The
  // counter and the flag are atomic because both threads use them while the client runs.
  std::vector<std::string> failures;
  std::thread client([&] {
    for (int i = 0; !done; ++i) {
      // One request at a time, each with its own text and id, so that an answer belonging to
      // another message is noticed: the first must bring "m0" and the hint, the next "m1".
      HttpResponse r = post("sa-keep", cdata("Content", "m" + std::to_string(i)) + "<MsgId>" +
                                           std::to_string(9500 + i) + "</MsgId>");
      ++sent;
      if (content(r) != "m" + std::to_string(i) + kHint) {
        failures.push_back(std::to_string(i) + ": " + std::to_string(r.status) + " " + r.error);
      }
    }
  });
  ASSERT_TRUE(waitUntil([&] { return sent >= 20; }));
  first->kill(SIGTERM);
  EXPECT_EQ(first->waitExit(), 0);
  // From here until the second server is up nobody accepts connections. The client's next one
  // waits in the queue of the open socket, within the 30 s that post() allows.
  const int atRestart = sent;
  auto second = start("second");
  // Twenty more answers after the restart show that the second server has taken over; a client
  // that hung would not get that far.
  EXPECT_TRUE(waitUntil([&] { return sent >= atRestart + 20; }));
  done = true;
  client.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  second->kill(SIGTERM);
  EXPECT_EQ(second->waitExit(), 0);
  EXPECT_EQ(testsupport::sanitizerReport(first->stderrText() + second->stderrText()), "");
}

}  // namespace
