/*
 * Runs incomingMsg on single messages with effects that write each outside call into a list
 * instead of making it, then compares the list, order included. Two tests work in an empty
 * directory, where no procedure is found, and cover the built-in replies and the owner's rules.
 * The last one puts a session and a procedure state on disk and follows the message through load,
 * handling and save, counting file reads and writes. The coroutines are run to their end before
 * anything is checked, so local objects can be captured by reference.
 */
#include "conversation/serve_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/run_awaitable.hpp"
#include "config/config.hpp"
#include "session/chat_session.hpp"
#include "session/store_test_fixture.hpp"

namespace conversation {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, so no user is inside a procedure.
class IncomingMsgTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "serve-command-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    // 43 characters, the length of a real key text. It has to be set before the next line, because
    // getAesEncryptKey decodes whatever the global record holds at the time of the call.
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    settings_.account = {"wx00541c03ea00644f", config::getAesEncryptKey(), "pamtest", ""};
  }
  void TearDown() override {
    // The working directory has to be left before it is deleted.
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  fs::path dir_, previous_;
  reply::Settings settings_;
};

// Sets only the event's name; the other fields keep their defaults.
message::EventMsg eventNamed(const std::string& name) {
  message::EventMsg e;
  e.Event = name;
  return e;
}

// A message the replies did not process adds the hand-over text as a last call. The voice rows
// show both outcomes: with an OpenID only the translation is sent, without one the translation
// comes first and the hand-over text second. An empty list means the message was processed without
// any outside call.
TEST_F(IncomingMsgTest, TheHandOverTextGoesThroughTheEffectsAfterTheRepliesOwnTexts) {
  struct Case {
    std::string name, openID;
    message::MsgBody body;
    std::vector<std::string> calls;
  } cases[] = {
      {"text", "u", message::TextMsg{"hello", 1}, {}},
      {"hand-over keyword",
       "u",
       message::TextMsg{"转接", 1},
       {"send u: " + std::string(kHandedOverText)}},
      {"voice", "u", message::VoiceMsg{"V", "amr", 1, "hi"}, {"send u: 翻译结果:hi"}},
      {"voice without OpenID",
       "",
       message::VoiceMsg{"V", "amr", 1, "hi"},
       {"send : 翻译结果:hi", "send : " + std::string(kHandedOverText)}},
      {"LOCATION event", "u", eventNamed("LOCATION"), {"map"}},
      {"subscribe event without OpenID", "", eventNamed("subscribe"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each row, declared before the effects that refer to it.
    std::vector<std::string> calls;
    reply::Effects effects{
        [&](const std::string& openID, const std::string& text) -> boost::asio::awaitable<void> {
          calls.push_back("send " + openID + ": " + text);
          co_return;
        },
        [&](double, double) -> boost::asio::awaitable<std::string> {
          calls.emplace_back("map");
          co_return std::string("MAP");
        }};
    // No reply channel is set, so incomingMsg skips that step and leaves the reply only in
    // data.state.
    message::InWechatMsg v;
    v.header.FromUserName = c.openID;
    v.body = c.body;
    session::OpenIDSessionData data;
    base::runAwaitable(incomingMsg(data, v, settings_, effects));
    // Compares order as well as content, so a hand-over text sent ahead of the reply's own text
    // would fail.
    EXPECT_EQ(calls, c.calls);
  }
}

// With the owner's rules, a hand-over keyword is answered by its rule: its notice goes out as a
// customer-service message and nothing calls the message unrecognised; a follower inside a
// procedure is not looked at.
TEST_F(IncomingMsgTest, RulesAnswerOutsideProceduresAndTheirMessagesGoThroughTheEffects) {
  auto rules = reply::parseReplyRules(
      R"({"handover":[{"name":"h","match":"exact","words":["转接"],"text":"请稍候"}],
          "keywords":[{"name":"k","match":"exact","words":["all"],
                       "reply":[{"text":"one"},{"text":"two"},{"text":"three"}]}]})",
      "replies.json");
  // Stops the test here when the rules do not parse, since the pointer is passed on below.
  ASSERT_TRUE(rules.rules) << rules.error;
  std::vector<std::string> calls;
  // The third effect takes whole customer-service messages. Its lines begin with "message" and
  // those of the plain text effect with "send", so the list tells which way a text went out.
  reply::Effects effects{
      [&](const std::string& openID, const std::string& text) -> boost::asio::awaitable<void> {
        calls.push_back("send " + openID + ": " + text);
        co_return;
      },
      [&](double, double) -> boost::asio::awaitable<std::string> { co_return std::string(); },
      [&](const platform::KfMessage& m) -> boost::asio::awaitable<void> {
        calls.push_back("message " + m.user + " " + m.kind + ": " + m.content);
        co_return;
      }};
  // The hand-over keyword gives only its rule's notice, with no "send" line for the built-in text.
  // For "all" the first text is the reply itself, so just "two" and "three" follow as messages.
  // "hello" matches no rule and falls through to the built-in replies.
  struct Case {
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"转接", {"message u text: 请稍候"}},
      {"all", {"message u text: two", "message u text: three"}},
      {"hello", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The list is shared by all rows here, because the effects are built once outside the loop.
    calls.clear();
    message::InWechatMsg v;
    v.header.FromUserName = "u";
    v.body = message::TextMsg{c.text, 1};
    session::OpenIDSessionData data;
    base::runAwaitable(incomingMsg(data, v, settings_, effects, rules.rules.get()));
    EXPECT_EQ(calls, c.calls);
    // incomingMsg catches a failing reply and answers with an empty one, so a text here also shows
    // that nothing was thrown on the way.
    EXPECT_FALSE(data.state.response.empty());
  }
}

// The steps of one message of a follower inside a procedure, on the production store: the
// manager loads the record, the worker handles the message on a copy of it, the manager saves
// the record once the session ends.
using OneMessageTest = session::testing::StoreTest;

TEST_F(OneMessageTest, InsideAProcedureTheSessionIsReadOnceAndNothingUnchangedIsWritten) {
  const std::string sessionPath = "sessions/u.json";
  const std::string statePath = "procedure/GetBasicUserInfo/u.json";
  // The session names the same user and procedure as the state below, which is how the two files
  // belong together. Both texts are compared with the files again at the end.
  const std::string record =
      R"({"OpenID":"u","Procedure":"GetBasicUserInfo","CreateAt":1,"UpdateAt":1,)"
      R"("Expire":1800000000,"KvPair":{}})";
  const std::string state =
      R"({"OpenID":"u","Procedure":"GetBasicUserInfo","Name":"AskName","Expire":1800000000,)"
      R"("Save":{"k":"v"}})";
  writeSettledFile(sessionPath, record);
  writeSettledFile(statePath, state);
  std::vector<std::string> calls;
  reply::Effects effects{
      [&](const std::string& openID, const std::string& text) -> boost::asio::awaitable<void> {
        calls.push_back("send " + openID + ": " + text);
        co_return;
      },
      [&](double, double) -> boost::asio::awaitable<std::string> {
        calls.emplace_back("map");
        co_return std::string();
      }};
  // Only lends its executor to the channel and is never run: the reply is put in with try_send and
  // taken out with tryReceive.
  boost::asio::io_context io;
  message::InWechatMsg v;
  v.header.FromUserName = "u";
  v.header.MsgType = "text";
  v.body = message::TextMsg{"王更新", 1};
  // Room for one reply, so that try_send can store it while no one is waiting to receive.
  v.instantResponse = std::make_shared<message::ReplyChannel>(io.get_executor(), 1);
  // Drops earlier log lines, because the whole log is compared at the end.
  clearLogs();

  // Created after both files are written, so that the counts cover the handling of the message
  // alone.
  session::testing::FileOpCounts ops;
  session::OpenIDSessionData loaded = session::getCurrentSession("u").first;
  // The worker gets a copy, and the record saved below is the manager's own: what incomingMsg does
  // to its copy does not reach it.
  session::OpenIDSessionData worker = loaded;
  const reply::Settings settings;  // not needed inside a procedure
  base::runAwaitable(incomingMsg(worker, v, settings, effects));
  // Nothing in the record has changed, so this logs its line but must leave the file as it is.
  loaded.save();

  // An optional holding "" differs from an empty optional: the check is that an empty reply was
  // sent, not that none was.
  EXPECT_EQ(base::tryReceive(*v.instantResponse), std::optional<std::string>(""));
  EXPECT_TRUE(calls.empty());
  // One read, by the manager; incomingMsg takes the session from the record it is given instead of
  // opening the file again.
  EXPECT_EQ(ops.reads(sessionPath), 1);
  EXPECT_EQ(ops.reads(statePath), 1);
  // Covers both saves, that of the session and that of the procedure state, which incomingMsg
  // keeps because it does not end the procedure.
  EXPECT_EQ(ops.allReplaces(), 0);
  EXPECT_EQ(readFile(sessionPath), record);
  EXPECT_EQ(readFile(statePath), state);
  // The lines are those of a second read and of the writes, as when the files were rewritten.
  EXPECT_EQ(logs(), (std::vector<std::string>{"read session from sessions/u.json\r\n",
                                              "read session from sessions/u.json\r\n",
                                              "write session to sessions/u.json\n"}));
}

}  // namespace
}  // namespace conversation
