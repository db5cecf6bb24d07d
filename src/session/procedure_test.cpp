/*
 * Checks the procedure functions against real files in the fixture's store, with expiry times set
 * relative to kNow. The tests write session and state files as JSON text, call isInProc or
 * cleanProcedure, then compare the returned state, the files left and the exact log lines. The
 * ending-state and table tests work in memory and write no files.
 */
#include "session/procedure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/chat_session.hpp"
#include "session/file_info.hpp"
#include "session/store_test_fixture.hpp"

namespace session {
namespace {

using testing::kNow;
using ProcedureTest = testing::StoreTest;

// Doubled braces are fmt's escape for a literal brace: procedure "p" and expire 5 give
// {"OpenID":"u","Procedure":"p","Expire":5}. The values are not JSON-escaped, so they must hold no
// quotes or backslashes.
std::string sessionFile(const std::string& procedure, std::int32_t expire) {
  return fmt::format(R"({{"OpenID":"u","Procedure":"{}","Expire":{}}})", procedure, expire);
}
// The owner and procedure written inside the file are independent of the path it is stored under,
// which lets a case put another user's state at procedure/p/u.json.
std::string stateFile(const std::string& openID, const std::string& procedure,
                      const std::string& name, std::int32_t expire) {
  return fmt::format(R"({{"OpenID":"{}","Procedure":"{}","Name":"{}","Expire":{},"Save":{{}}}})",
                     openID, procedure, name, expire);
}

// The rows pin the expiry boundary: a record expiring at kNow is still live, one at kNow - 1 is
// not. They also separate the two kinds of refusal: a state that was read but belongs elsewhere or
// has expired is returned with false, while an expired session gives an empty state.
TEST_F(ProcedureTest, UserIsInsideALiveProcedureOfHisOwn) {
  struct Case {
    std::string name;
    std::string session;  // content of sessions/u.json; empty: no file
    std::string state;    // content of procedure/p/u.json; empty: no file
    bool inProc;
    std::string stateOpenID, stateName;  // of the state returned
  } cases[] = {
      {"live session and state", sessionFile("p", kNow + 10), stateFile("u", "p", "AskName", kNow),
       true, "u", "AskName"},
      {"session expiring now", sessionFile("p", kNow), stateFile("u", "p", "AskName", kNow + 9),
       true, "u", "AskName"},
      {"no session file", "", stateFile("u", "p", "AskName", kNow + 9), false, "", ""},
      {"expired session", sessionFile("p", kNow - 1), stateFile("u", "p", "AskName", kNow + 9),
       false, "", ""},
      {"no state file", sessionFile("p", kNow + 10), "", false, "", ""},
      {"state of another user", sessionFile("p", kNow + 10),
       stateFile("v", "p", "AskName", kNow + 9), false, "v", "AskName"},
      {"state of another procedure", sessionFile("p", kNow + 10),
       stateFile("u", "q", "AskName", kNow + 9), false, "u", "AskName"},
      {"expired state", sessionFile("p", kNow + 10), stateFile("u", "p", "AskName", kNow - 1),
       false, "u", "AskName"},
      {"state not JSON", sessionFile("p", kNow + 10), "garbage", false, "", ""},
      {"ending state is still inside", sessionFile("p", kNow + 10),
       stateFile("u", "p", "delete", kNow + 9), true, "u", "delete"},
  };
  for (const auto& c : cases) {
    // Each row starts without files. Otherwise the "no session file" row would find the session of
    // the row before it, which is still live, and come out as inside.
    std::filesystem::remove_all("sessions");
    std::filesystem::remove_all("procedure");
    if (!c.session.empty()) writeFile("sessions/u.json", c.session);
    if (!c.state.empty()) writeFile("procedure/p/u.json", c.state);
    auto [inProc, state] = isInProc("u");
    EXPECT_EQ(inProc, c.inProc) << c.name;
    EXPECT_EQ(state.OpenID, c.stateOpenID) << c.name;
    EXPECT_EQ(state.Name, c.stateName) << c.name;
  }
}

TEST_F(ProcedureTest, SessionWithoutProcedureLooksDirectlyInsideProcedure) {
  auto [inProc, state] = isInProc("u");
  EXPECT_FALSE(inProc);
  EXPECT_EQ(state, ChatState{});
  // Nothing has been written yet, so the directory comes from the isInProc call itself.
  EXPECT_TRUE(std::filesystem::is_directory("procedure"));

  writeFile("procedure/u.json", stateFile("u", "", "AskName", kNow + 1));
  EXPECT_TRUE(isInProc("u").first);
}

TEST_F(ProcedureTest, ExpiredSessionReadsNoStateFile) {
  writeFile("sessions/u.json", sessionFile("p", kNow - 1));
  writeFile("procedure/p/u.json", "garbage");  // reading it would log the decode error
  clearLogs();
  auto [inProc, state] = isInProc("u");
  EXPECT_FALSE(inProc);
  EXPECT_EQ(state, ChatState{});
  // The list is compared whole, so a decode error from the garbage state file would show up as an
  // extra line.
  EXPECT_EQ(logs(), std::vector<std::string>{"read session from sessions/u.json\r\n"});
}

// Each condition is also tried alone: an empty name with a future expiry, and an ordinary name
// that expired one second ago.
TEST_F(ProcedureTest, EndingStates) {
  struct Case {
    std::string name;
    std::int32_t expire;
    bool ending;
  } cases[] = {
      {"", 0, true},                // the empty state
      {"delete", kNow + 60, true},  // a named end
      {"", kNow + 60, true},
      {"AskName", kNow - 1, true},  // expired
      {"AskName", kNow + 60, false},
      {"AskName", kNow, false},
      {"Delete", kNow + 60, false},  // only the exact name ends it
  };
  for (const auto& c : cases) {
    ChatState s;
    s.Name = c.name;
    s.Expire = c.expire;
    EXPECT_EQ(isEndingState(s), c.ending) << c.name << " " << c.expire;
  }
}

TEST_F(ProcedureTest, CleanProcedureRemovesTheStateFileAndSaysSo) {
  struct Case {
    std::string procedure, path, line;
  } cases[] = {
      {"p", "procedure/p/u.json", "Clearing [u] @ [p]\n"},
      {"", "procedure/u.json", "Clearing [u] @ []\n"},
  };
  for (const auto& c : cases) {
    writeFile(c.path, "state");
    // A second user's file in the same directory must survive, which shows that only the one file
    // is removed and not the directory.
    writeFile("procedure/p/other.json", "state");
    clearLogs();
    cleanProcedure("u", c.procedure);
    EXPECT_FALSE(exists(c.path)) << c.path;
    EXPECT_TRUE(exists("procedure/p/other.json"));
    EXPECT_EQ(logs(), std::vector<std::string>{c.line});

    clearLogs();
    cleanProcedure("u", c.procedure);  // nothing left to remove: the line all the same
    EXPECT_EQ(logs(), std::vector<std::string>{c.line});
  }
}

TEST_F(ProcedureTest, CleanProcedureRefusesNamesThatCouldLeaveTheirDirectory) {
  writeFile("x/u.json", "inside");
  writeFile("../x/u.json", "outside");
  const auto before = everything();
  cleanProcedure("u", "../x");
  cleanProcedure("u", "../../x");
  cleanProcedure("../x/u", "");
  EXPECT_EQ(everything(), before);
  // Three refusals give six lines, since each warning is followed by the usual "Clearing" line.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        unsafeNameText("procedure name", "../x") + "\n",
                        "Clearing [u] @ [../x]\n",
                        unsafeNameText("procedure name", "../../x") + "\n",
                        "Clearing [u] @ [../../x]\n",
                        unsafeNameText("OpenID", "../x/u") + "\n",
                        "Clearing [../x/u] @ []\n",
                    }));
}

// The planted file names "../u" as its owner, has the empty procedure and expires at kNow + 9, so
// neither ownership nor expiry would be a reason to answer false.
TEST_F(ProcedureTest, UnsafeOpenIDIsNeverInsideAProcedure) {
  // Joined unchecked, "../u" would find this file both as its session ("sessions/../u.json")
  // and as its live state of the empty procedure ("procedure//../u.json").
  writeFile("u.json", stateFile("../u", "", "AskName", kNow + 9));
  const auto before = everything();
  auto [inProc, state] = isInProc("../u");
  EXPECT_FALSE(inProc);
  EXPECT_EQ(state, ChatState{});
  EXPECT_EQ(everything(), before);
}

TEST_F(ProcedureTest, BasicUserInfoTables) {
  std::vector<std::string> steps;
  for (const auto& [name, state] : statesGetBasicUserInfo) {
    steps.push_back(name);
    EXPECT_EQ(state, ChatState{}) << name;
  }
  // Sorting keeps the comparison independent of the order in which the table's container yields
  // its keys.
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"AskEmail", "AskEnglishName", "AskMobileNumber",
                                             "AskName", "AskProfilePhoto", "Done", "Intro"}));

  // ASSERT stops the test on a wrong size, before at() is called, which throws when the key is
  // absent.
  ASSERT_EQ(validateGetBasicUserInfo.size(), 1u);
  Validator validate = validateGetBasicUserInfo.at("validateChineseName");
  ValidationResult r = validate(ChatState{});
  EXPECT_TRUE(r.accept);
  // The expected hint is spelled out as UTF-8 bytes, so any rewording of the text, even of its
  // punctuation, has to be made here too.
  EXPECT_EQ(r.Hint,
            "\xe9\x80\x9a\xe5\xb8\xb8\xe4\xb8\xad\xe6\x96\x87\xe5\x90\x8d\xe5\x8f\xaa\xe6\x9c\x89"
            "\xe4\xb8\x89\xe4\xb8\xaa\xe5\xad\x97\xe6\x88\x96\xe8\x80\x85\xe5\x9b\x9b\xe4\xb8\xaa"
            "\xe5\xad\x97\xef\xbc\x8c\xe6\xaf\x94\xe5\xa6\x82 \xe7\x8e\x8b\xe6\x9b\xb4\xe6\x96\xb0"
            "\xef\xbc\x8c\xe8\xaf\xb8\xe8\x91\x9b\xe4\xba\xae\xef\xbc\x8c\xe5\x8f\xb8\xe9\xa9\xac"
            "\xe7\x9b\xb8\xe5\xa6\x82\xef\xbc\x8c\xe6\x85\x95\xe5\xae\xb9\xe7\x99\xbd\xe9\x9b\xaa");
  // 35 characters of three bytes each and one space: 35 * 3 + 1 = 106.
  EXPECT_EQ(r.Hint.size(), 106u);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Warning, "");
}

}  // namespace
}  // namespace session
