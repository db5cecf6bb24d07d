/*
 * Runs the chat-state functions against real files and compares the exact bytes, permission bits
 * and log lines they leave. Most tests put a file in place first, which also makes its directory,
 * then clear the log so that only lines from the call under test remain. An empty error text means
 * success throughout, including a save that was skipped. Paths are relative, so everything happens
 * below the working directory that the fixture provides.
 */
#include "session/chat_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "session/file_info.hpp"
#include "session/store_test_fixture.hpp"

namespace session {

// googletest finds this by argument-dependent lookup when a comparison of ChatState values fails,
// so it must stay directly in ChatState's namespace; in the unnamed namespace below it would not
// be found. Save prints as its entry count, so two different maps of equal size look the same in a
// failure message.
void PrintTo(const ChatState& s, std::ostream* os) {
  *os << "{OpenID=" << s.OpenID << " Procedure=" << s.Procedure << " Name=" << s.Name
      << " Expire=" << s.Expire << " Save=" << (s.Save ? std::to_string(s.Save->size()) : "null")
      << " response=" << s.response << "}";
}

namespace {

using testing::kNow;
using ChatStateTest = testing::StoreTest;

// The file that user "u" and procedure "p" map to; tests that pass other names must build their
// own path.
const std::string kPath = "procedure/p/u.json";

// Leaving out `save` gives a state with no map at all, written as null, which is distinct from an
// empty map. `response` keeps its default.
ChatState makeState(std::string openID, std::string procedure, std::string name,
                    std::int32_t expire, std::optional<base::StringMap> save = std::nullopt) {
  ChatState s;
  s.OpenID = std::move(openID);
  s.Procedure = std::move(procedure);
  s.Name = std::move(name);
  s.Expire = expire;
  s.Save = std::move(save);
  return s;
}

TEST_F(ChatStateTest, WritesCompactJsonUnderTheGivenNames) {
  // The state's own OpenID and Procedure differ from the arguments on purpose: the file must carry
  // "u" and "p". Expire lies in the past, showing that setCurrentState writes without the expiry
  // test that saveChatState makes.
  ChatState s = makeState("someone", "else", "Ask<Name>", -5,
                          base::StringMap{{"z", "1"}, {"a", "&"}, {"M", "\xe4\xb8\xad"}});
  s.response = "never written";
  EXPECT_EQ(setCurrentState("u", "p", s), "");
  // Map keys come out in byte order, so "M" (0x4D) precedes "a" (0x61) and "z". The characters <,
  // > and & are escaped while other UTF-8 text stays as it is, and `response` does not appear.
  EXPECT_EQ(readFile(kPath),
            R"({"OpenID":"u","Procedure":"p","Name":"Ask\u003cName\u003e","Expire":-5,)"
            R"("Save":{"M":"中","a":"\u0026","z":"1"}})");
  EXPECT_EQ(mode(kPath), 0600u);
  EXPECT_EQ(mode("procedure"), 0700u);
  EXPECT_EQ(mode("procedure/p"), 0700u);
  // Two directory levels were created, but only the deepest is logged, once.
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [procedure/p]\n"});
}

TEST_F(ChatStateTest, EmptyProcedureNamesTheFileDirectlyInsideProcedure) {
  // The returned path keeps its double slash, while the directory is cleaned before it is made and
  // logged. Asking for the path is enough to create the directory.
  EXPECT_EQ(getProcedurePath("u", ""), "procedure//u.json");
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [procedure]\n"});
  EXPECT_EQ(setCurrentState("u", "", ChatState{}), "");
  EXPECT_EQ(readFile("procedure/u.json"),
            R"({"OpenID":"u","Procedure":"","Name":"","Expire":0,"Save":null})");
  // An engaged but empty map must be stored as {}, not as the null written just before.
  ChatState withEmptyMap;
  withEmptyMap.Save.emplace();
  EXPECT_EQ(setCurrentState("u", "", withEmptyMap), "");
  EXPECT_EQ(readFile("procedure/u.json"),
            R"({"OpenID":"u","Procedure":"","Name":"","Expire":0,"Save":{}})");
}

TEST_F(ChatStateTest, ReadsAStateAndChecksWhomItBelongsTo) {
  struct Case {
    std::string name;
    std::string content;
    ChatState state;
    std::string error;
  } cases[] = {
      {"own state",
       R"({"OpenID":"u","Procedure":"p","Name":"AskName","Expire":1700000000,"Save":{"k":"v"}})",
       makeState("u", "p", "AskName", kNow, base::StringMap{{"k", "v"}}), ""},
      {"null map, other case, unknown key",
       R"({"openid":"u","PROCEDURE":"p","name":"x","Save":null,"More":1})",
       makeState("u", "p", "x", 0), ""},
      {"another user", R"({"OpenID":"v","Procedure":"p","Name":"AskName"})",
       makeState("v", "p", "AskName", 0), "Error: State for u is actually for v"},
      {"another procedure", R"({"OpenID":"u","Procedure":"q","Name":"AskName"})",
       makeState("u", "q", "AskName", 0), "Error: Proecdure for p is actually for q"},
      {"both wrong", R"({"OpenID":"v","Procedure":"q"})", makeState("v", "q", "", 0),
       "Error: State for u is actually for v"},
  };
  for (const auto& c : cases) {
    writeFile(kPath, c.content);
    clearLogs();
    // The decoded state comes back even when it belongs to someone else, so a caller has to look
    // at the error before using it. The user is compared before the procedure: with both wrong,
    // only the user is reported.
    auto [state, error] = getCurrentState("u", "p");
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(logs().empty()) << c.name;
  }
}

TEST_F(ChatStateTest, UndecodableStateKeepsTheFieldsDecoded) {
  struct Case {
    std::string content;
    ChatState state;
    std::string error;
  } cases[] = {
      {"not json", ChatState{}, "Error: State for u is actually for "},
      {R"({"OpenID":"u","Procedure":"p","Expire":"later","Name":"AskName"})",
       makeState("u", "p", "AskName", 0), ""},
  };
  // A decoding failure is only logged; the returned error comes from the ownership check on
  // whatever was decoded. Text that is not JSON leaves OpenID empty and so fails that check,
  // whereas a bad Expire stays 0, the Name after it is still read, and the error is empty.
  for (const auto& c : cases) {
    writeFile(kPath, c.content);
    clearLogs();
    auto [state, error] = getCurrentState("u", "p");
    EXPECT_EQ(state, c.state) << c.content;
    EXPECT_EQ(error, c.error) << c.content;
    auto lines = logs();
    ASSERT_EQ(lines.size(), 2u) << c.content;
    EXPECT_EQ(lines[0], "Session Content [path=procedure/p/u.json] not correct: \n");
    EXPECT_GT(lines[1].size(), 1u);  // the decoder's own error text, on its own line
  }
}

TEST_F(ChatStateTest, MissingOrUnreadableFileGivesAnEmptyStateAndAnError) {
  // Even a read creates the missing directory, which is the only thing logged here.
  auto [missing, missingError] = getCurrentState("u", "p");
  EXPECT_EQ(missing, ChatState{});
  EXPECT_NE(missingError, "");
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [procedure/p]\n"});  // no read error

  // A directory in the file's place makes the read fail even for root, which removing permission
  // bits would not. Its parent exists by now, so no "Creating path" line is expected.
  std::filesystem::create_directories(kPath);  // present, but reading it fails
  clearLogs();
  auto [unreadable, unreadableError] = getCurrentState("u", "p");
  EXPECT_EQ(unreadable, ChatState{});
  EXPECT_NE(unreadableError, "");
  EXPECT_EQ(logs(), std::vector<std::string>{"Error session reading procedure/p/u.json\n"});
}

TEST_F(ChatStateTest, LoadedNullMapIsWrittenBackAsNull) {
  const std::string content =
      R"({"OpenID":"u","Procedure":"p","Name":"AskName","Expire":1800000000,"Save":null})";
  writeFile(kPath, content);
  auto [state, error] = getCurrentState("u", "p");
  ASSERT_EQ(error, "");
  EXPECT_EQ(saveChatState("u", "p", state), "");
  EXPECT_EQ(readFile(kPath), content);
}

TEST_F(ChatStateTest, SaveSkipsAnExpiredState) {
  writeFile(kPath, "old");
  EXPECT_EQ(saveChatState("u", "p", makeState("u", "p", "AskName", kNow - 1)), "");
  EXPECT_EQ(readFile(kPath), "old");
  // Expire 0 means long expired, not "no expiry". The skip happens before any directory is made,
  // so procedure/q must not appear.
  EXPECT_EQ(saveChatState("u", "q", makeState("u", "q", "AskName", 0)), "");
  EXPECT_FALSE(exists("procedure/q"));

  // Expiring at the current second is still live.
  EXPECT_EQ(saveChatState("u", "p", makeState("u", "p", "AskName", kNow)), "");
  EXPECT_EQ(readFile(kPath),
            R"({"OpenID":"u","Procedure":"p","Name":"AskName","Expire":1700000000,"Save":null})");
}

TEST_F(ChatStateTest, FailedWriteLeavesTheOldFileWhole) {
  writeFile(kPath, "old state");
  std::string error;
  {
    // The 100-character name pushes the JSON past 32 bytes, so the write fails. The limit ends
    // with this block, before the checks below.
    testing::FileSizeLimit full(32);
    error = setCurrentState("u", "p", makeState("u", "p", std::string(100, 'n'), kNow));
  }
  EXPECT_EQ(error.rfind("write procedure/p/u.json: ", 0), 0u) << error;
  EXPECT_EQ(readFile(kPath), "old state");
  // The full listing also proves that no temporary file is left beside the old one.
  EXPECT_EQ(everything(), (std::vector<std::string>{"work", "work/procedure", "work/procedure/p",
                                                    "work/procedure/p/u.json"}));
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"write state errorprocedure/p/u.json\n", error + "\n"}));
}

TEST_F(ChatStateTest, SavingTheStateReadLeavesAFileThatWouldNotChangeAlone) {
  const std::string stored =
      R"({"OpenID":"u","Procedure":"p","Name":"AskName","Expire":1800000000,"Save":{"k":"v"}})";
  struct Case {
    std::string name;
    std::string content;              // the file when read
    std::string procedure;            // written to
    std::function<void()> meanwhile;  // done to the file between read and write
    bool written;
  } cases[] = {
      {"unchanged", stored, "p", [] {}, false},
      {"other bytes for the same state",
       R"({"OpenID":"u","Procedure":"p","Name":"AskName",)"
       R"("Expire":1800000000,"Save":{"k":"v"},"Extra":1})",
       "p", [] {}, true},
      {"changed after the read", stored, "p",
       [] { writeSettledFile(kPath, R"({"OpenID":"u","Procedure":"p","Name":"AskMail"})"); }, true},
      {"other permission bits", stored, "p",
       [] { std::filesystem::permissions(kPath, std::filesystem::perms::all); }, true},
      {"another procedure's file", stored, "q", [] {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without files or directories from the one before, such as procedure/q.
    std::filesystem::remove_all("procedure");
    writeSettledFile(kPath, c.content);
    StoreRead read;
    testing::FileOpCounts ops;
    auto [state, error] = getCurrentState("u", "p", &read);
    ASSERT_EQ(error, "");
    c.meanwhile();
    clearLogs();
    EXPECT_EQ(saveChatState("u", c.procedure, state, &read), "");
    const std::string path = "procedure/" + c.procedure + "/u.json";
    // The save compares against the bytes kept in `read`, so the only read is the one made by
    // getCurrentState.
    EXPECT_EQ(ops.reads(kPath), 1);
    EXPECT_EQ(ops.replaces(path), c.written ? 1 : 0);
    std::string expected = stored;
    // The first "p" in quotes is the Procedure value, so for "q" just that field changes in the
    // expected text.
    if (c.procedure != "p") expected.replace(expected.find("\"p\""), 3, "\"" + c.procedure + "\"");
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(mode(path), 0600u);
  }
}

TEST_F(ChatStateTest, NamesThatCouldLeaveTheirDirectoryNeverReachTheFileSystem) {
  // Decoys sit where the unsafe names would lead: procedure/../victim/u.json is victim/u.json,
  // procedure/../../victim/u.json is ../victim/u.json, and OpenID "../../u" with an empty
  // procedure is ../u.json.
  writeFile("victim/u.json", "inside");
  writeFile("../victim/u.json", "outside");
  writeFile("../u.json", "outside");
  const auto before = everything();
  // Not yet expired, so expiry cannot be the reason that nothing is written.
  const ChatState live = makeState("u", "p", "AskName", kNow + 100);
  struct Case {
    std::string openID, procedure, refusal;
  } cases[] = {
      {"u", "../victim", unsafeNameText("procedure name", "../victim")},
      {"u", "../../victim", unsafeNameText("procedure name", "../../victim")},
      {"u", "..", unsafeNameText("procedure name", "..")},
      {"u", ".", unsafeNameText("procedure name", ".")},
      {"u", std::string("p\0", 2), unsafeNameText("procedure name", std::string("p\0", 2))},
      {"../../u", "", unsafeNameText("OpenID", "../../u")},
      {"a/b", "p", unsafeNameText("OpenID", "a/b")},
      {"..", "..", unsafeNameText("OpenID", "..")},
  };
  for (const auto& c : cases) {
    clearLogs();
    EXPECT_EQ(getProcedurePath(c.openID, c.procedure), "");
    auto [state, error] = getCurrentState(c.openID, c.procedure);
    EXPECT_EQ(state, ChatState{});
    EXPECT_EQ(error, c.refusal);
    EXPECT_EQ(setCurrentState(c.openID, c.procedure, live), c.refusal);
    EXPECT_EQ(saveChatState(c.openID, c.procedure, live), c.refusal);
    // The four calls together leave exactly three refusal lines and no "Creating path" line.
    EXPECT_EQ(logs(), std::vector<std::string>(3, c.refusal + "\n")) << c.refusal;
  }
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(readFile("victim/u.json"), "inside");
  EXPECT_EQ(readFile("../victim/u.json"), "outside");
}

}  // namespace
}  // namespace session
