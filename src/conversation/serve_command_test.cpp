#include "conversation/serve_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/run_awaitable.hpp"
#include "config/config.hpp"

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
    config::APIConfig.Token = "pamtest";
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    config::APIConfig.Appid = "wxb11529c136998cb6";
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  fs::path dir_, previous_;
};

message::EventMsg eventNamed(const std::string& name) {
  message::EventMsg e;
  e.Event = name;
  return e;
}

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
    message::InWechatMsg v;
    v.header.FromUserName = c.openID;
    v.body = c.body;
    session::openIDSessionData data;
    base::runAwaitable(incomingMsg(data, v, effects));
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace conversation
