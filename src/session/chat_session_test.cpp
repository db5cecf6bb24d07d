/*
 * Runs the session store against real files below a scratch working directory and checks what it
 * leaves behind: the record, the file's bytes and mode, and the exact log lines. A test usually
 * puts a file in place, loads it for user "u", then saves, writes, deletes or recalls and
 * compares. Log lines pile up across calls, so logs() is compared as a whole, after clearLogs()
 * wherever set-up may have logged. Times are expected to the second against kNow, which the
 * expected JSON spells out as 1700000000.
 */
#include "session/chat_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "session/file_info.hpp"
#include "session/store_test_fixture.hpp"

namespace session {
namespace {

using testing::kNow;
using SessionStoreTest = testing::StoreTest;

const std::string kPath = "sessions/u.json";

// Drops the error text once it is checked, so a failed load shows up in a test only through the
// fresh record and the log.
OpenIDSessionData load(const std::string& openID) {
  auto [ss, error] = getCurrentSession(openID);
  EXPECT_EQ(error, "");  // loading never fails
  return ss;
}

// With kNow at 1700000000, adding 2147483647 gives 3847483647, which wraps to -447483649. The
// expectation reaches the same number by adding the minimum first, so it never overflows itself.
TEST_F(SessionStoreTest, EmptySessionStartsNowWithAnEmptyMap) {
  OpenIDSessionData ss = createEmptySession("u", 3600);
  EXPECT_EQ(ss.OpenID, "u");
  EXPECT_EQ(ss.Procedure, "");
  EXPECT_EQ(ss.CreateAt, kNow);
  EXPECT_EQ(ss.UpdateAt, kNow);
  EXPECT_EQ(ss.Expire, kNow + 3600);
  EXPECT_EQ(ss.KvPair, base::StringMap{});
  EXPECT_EQ(ss.state, ChatState{});
  EXPECT_FALSE(exists("sessions"));  // nothing is written

  // The lifetime is added in 32 bits and wraps.
  EXPECT_EQ(createEmptySession("u", std::numeric_limits<std::int32_t>::max()).Expire,
            kNow + std::numeric_limits<std::int32_t>::min() - 1);
}

TEST_F(SessionStoreTest, MissingFileGivesAFreshRecordAndMakesTheDirectory) {
  OpenIDSessionData ss = load("u");
  EXPECT_EQ(ss.OpenID, "u");
  EXPECT_EQ(ss.Expire, kNow + 3600);
  EXPECT_EQ(ss.KvPair, base::StringMap{});
  // The missing file adds no line of its own; the one line comes from making the directory.
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [sessions]\n"});
  EXPECT_EQ(mode("sessions"), 0700u);

  clearLogs();
  EXPECT_EQ(getSessionPath("u"), kPath);
  EXPECT_TRUE(logs().empty());  // the directory is made once
}

// Every case leaves out or varies something the fresh record would supply. An absent "KvPair"
// keeps the fresh empty map while an explicit null clears it to nullopt, and the two must stay
// distinct because they are written back differently. Keys match whatever their case: "EXPIRE":12
// sets Expire to 12.
TEST_F(SessionStoreTest, LoadsTheFileOverTheFreshRecord) {
  struct Case {
    std::string name;
    std::string content;
    std::string openID, procedure;
    std::int32_t createAt, updateAt, expire;
    std::optional<base::StringMap> kvPair;
  } cases[] = {
      {"all keys",
       R"({"OpenID":"u","Procedure":"p","CreateAt":10,"UpdateAt":11,"Expire":12,)"
       R"("KvPair":{"k":"v"}})",
       "u", "p", 10, 11, 12, base::StringMap{{"k", "v"}}},
      {"no Expire", R"({"OpenID":"u","Procedure":"p","CreateAt":10,"UpdateAt":11})", "u", "p", 10,
       11, kNow + 3600, base::StringMap{}},
      {"no KvPair", R"({"Procedure":"p","Expire":12})", "u", "p", kNow, kNow, 12,
       base::StringMap{}},
      {"null KvPair", R"({"Procedure":"p","KvPair":null})", "u", "p", kNow, kNow, kNow + 3600,
       std::nullopt},
      {"keys in other case, unknown keys",
       R"({"procedure":"p","EXPIRE":12,"Extra":[1,2],"kvpair":{}})", "u", "p", kNow, kNow, 12,
       base::StringMap{}},
      {"OpenID of another user", R"({"OpenID":"v","Procedure":"p"})", "v", "p", kNow, kNow,
       kNow + 3600, base::StringMap{}},
      {"empty object", "{}", "u", "", kNow, kNow, kNow + 3600, base::StringMap{}},
  };
  for (const auto& c : cases) {
    writeFile(kPath, c.content);
    clearLogs();
    OpenIDSessionData ss = load("u");
    EXPECT_EQ(ss.OpenID, c.openID) << c.name;
    EXPECT_EQ(ss.Procedure, c.procedure) << c.name;
    EXPECT_EQ(ss.CreateAt, c.createAt) << c.name;
    EXPECT_EQ(ss.UpdateAt, c.updateAt) << c.name;
    EXPECT_EQ(ss.Expire, c.expire) << c.name;
    EXPECT_EQ(ss.KvPair, c.kvPair) << c.name;
    // A single line also shows that the decoder had no complaint, since an undecodable file adds a
    // second one.
    EXPECT_EQ(logs(), std::vector<std::string>{"read session from sessions/u.json\r\n"}) << c.name;
  }
}

// The third text is the telling one: its "Procedure" is valid and comes before the faulty
// "Expire", yet the result must have no procedure. Keeping "p" would make the next save write a
// half-read record instead of removing the file.
TEST_F(SessionStoreTest, UndecodableFileGivesAFreshRecord) {
  for (const std::string content : {"", "{not json", R"({"Procedure":"p","Expire":"soon"})", "[1]",
                                    R"({"Procedure":"p"} trailing)"}) {
    writeFile(kPath, content);
    clearLogs();
    OpenIDSessionData ss = load("u");
    // Nothing decoded in part survives.
    EXPECT_EQ(ss.Procedure, "") << content;
    EXPECT_EQ(ss.Expire, kNow + 3600) << content;
    EXPECT_EQ(ss.KvPair, base::StringMap{}) << content;
    // The decoder's own error is not logged here, unlike in getCurrentState, which adds it on a
    // line of its own.
    EXPECT_EQ(logs(), (std::vector<std::string>{"read session from sessions/u.json\r\n",
                                                "Session Content [path=sessions/u.json] not "
                                                "correct: \n"}))
        << content;
  }
}

TEST_F(SessionStoreTest, UnreadableFileGivesAFreshRecord) {
  std::filesystem::create_directories(kPath);  // exists, but reading it fails
  OpenIDSessionData ss = load("u");
  EXPECT_EQ(ss.Expire, kNow + 3600);
  // The "read session" line is logged for a path that exists, before it is known whether reading
  // succeeds.
  EXPECT_EQ(logs(), (std::vector<std::string>{"read session from sessions/u.json\r\n",
                                              "Error session reading sessions/u.json\n"}));
}

TEST_F(SessionStoreTest, WritesCompactJsonInFieldOrderWithSortedMap) {
  OpenIDSessionData ss;
  ss.OpenID = "u";
  ss.Procedure = "p<1>";
  ss.CreateAt = 10;
  ss.UpdateAt = -11;
  ss.Expire = 12;
  ss.KvPair = base::StringMap{{"b", "2"}, {"B", "&"}, {"a", "\"x\"\n"}, {"\xe7\x8e\x8b", "v"}};
  // The state lives in memory only; were it encoded, the exact comparison of the file's text below
  // would fail.
  ss.state.response = "never written";
  ss.state.Name = "neither";
  EXPECT_EQ(writeSession(ss), "");
  EXPECT_EQ(readFile(kPath),
            R"({"OpenID":"u","Procedure":"p\u003c1\u003e","CreateAt":10,"UpdateAt":-11,)"
            R"("Expire":12,"KvPair":{"B":"\u0026","a":"\"x\"\n","b":"2","王":"v"}})");
  EXPECT_EQ(mode(kPath), 0600u);
  EXPECT_EQ(logs(), (std::vector<std::string>{"Creating path [sessions]\n",
                                              "write session to sessions/u.json\n"}));

  ss.KvPair = base::StringMap{};
  EXPECT_EQ(writeSession(ss), "");
  // Comparing from "KvPair" to the end of the text also shows that nothing follows the map but the
  // closing brace.
  EXPECT_EQ(readFile(kPath).substr(readFile(kPath).find("\"KvPair\"")), R"("KvPair":{}})");
  ss.KvPair.reset();
  EXPECT_EQ(writeSession(ss), "");
  EXPECT_EQ(readFile(kPath).substr(readFile(kPath).find("\"KvPair\"")), R"("KvPair":null})");
}

// The first record expires at 1700000000, exactly kNow, and so is still kept. The second must come
// back with null, not with an empty map.
TEST_F(SessionStoreTest, SaveWritesALoadedProcedureBackUnchanged) {
  for (const std::string content :
       {R"({"OpenID":"u","Procedure":"p","CreateAt":1,"UpdateAt":2,"Expire":1700000000,)"
        R"("KvPair":{"a":"1","z":"26"}})",
        R"({"OpenID":"u","Procedure":"p","CreateAt":1,"UpdateAt":2,"Expire":2000000000,)"
        R"("KvPair":null})"}) {
    writeFile(kPath, content);
    load("u").save();
    EXPECT_EQ(readFile(kPath), content);
    EXPECT_EQ(mode(kPath), 0600u);
  }
}

// A record survives only when it names a procedure and Expire is not below the current second.
// These records come from createEmptySession and have no `load`, so a kept one cannot rely on what
// the file held before.
TEST_F(SessionStoreTest, SaveRemovesTheFileOfAnExpiredOrProcedurelessRecord) {
  struct Case {
    std::string procedure;
    std::int32_t expire;
    bool kept;
  } cases[] = {
      {"p", kNow, true},       // expiring at the current second is not expired yet
      {"p", kNow - 1, false},  // expired
      {"p", 0, false},
      {"", kNow + 100, false},  // no procedure
  };
  for (const auto& c : cases) {
    writeFile(kPath, "old");
    OpenIDSessionData ss = createEmptySession("u", 3600);
    ss.Procedure = c.procedure;
    ss.Expire = c.expire;
    ss.save();
    EXPECT_EQ(exists(kPath), c.kept) << c.procedure << " " << c.expire;
  }
}

// A fresh record names no procedure, so save takes the removing branch and finds nothing to
// remove. The directory is logged once for both calls.
TEST_F(SessionStoreTest, SaveOfANewRecordWithoutFileOnlyMakesTheDirectory) {
  load("u").save();
  EXPECT_TRUE(std::filesystem::is_directory("sessions"));
  EXPECT_TRUE(std::filesystem::is_empty("sessions"));
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [sessions]\n"});
}

// Save goes by the record's OpenID, not by the name the record was loaded under, so loading "u"
// can write or remove the file of "v".
TEST_F(SessionStoreTest, SaveActsOnTheOpenIDNamedInsideTheFile) {
  const std::string content = R"({"OpenID":"v","Procedure":"p","Expire":1800000000})";
  writeFile(kPath, content);
  load("u").save();
  EXPECT_EQ(readFile(kPath), content);  // the file it came from is left as it was
  EXPECT_EQ(readFile("sessions/v.json"),
            R"({"OpenID":"v","Procedure":"p","CreateAt":1700000000,"UpdateAt":1700000000,)"
            R"("Expire":1800000000,"KvPair":{}})");

  // The file of "v" still exists from the first half, which gives this save something to remove.
  writeFile(kPath, R"({"OpenID":"v","Procedure":""})");
  load("u").save();
  EXPECT_FALSE(exists("sessions/v.json"));
  EXPECT_TRUE(exists(kPath));
}

// The cut-off text loads as a fresh record without a procedure, and saving that removes the file.
// A corrupt file therefore lasts only until the user's next save.
TEST_F(SessionStoreTest, CorruptFileIsRemovedByTheNextSave) {
  writeFile(kPath, R"({"Procedure":"p",)");
  load("u").save();
  EXPECT_FALSE(exists(kPath));
}

TEST_F(SessionStoreTest, DeleteSessionReportsAFailedRemoval) {
  deleteSession("u");  // no file: nothing to do, nothing logged but the directory
  EXPECT_EQ(logs(), std::vector<std::string>{"Creating path [sessions]\n"});

  writeFile(kPath + "/inside", "x");  // a non-empty directory cannot be removed
  clearLogs();
  deleteSession("u");
  // Asserted rather than expected, because the next line indexes the first entry. Only the prefix
  // is compared there, as the rest is the system's error text.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind("remove sessions/u.json: ", 0), 0u) << logs()[0];
}

// The old text fits in 64 bytes and the new one, with its 200-byte value, does not. Writing in
// place would have destroyed the old record before the failure was noticed.
TEST_F(SessionStoreTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old = R"({"OpenID":"u","Procedure":"p","Expire":1800000000})";
  writeFile(kPath, old);
  OpenIDSessionData ss = createEmptySession("u", 3600);
  ss.Procedure = "p";
  ss.KvPair = base::StringMap{{"key", std::string(200, 'v')}};
  const std::string json = R"({"OpenID":"u","Procedure":"p","CreateAt":1700000000,)"
                           R"("UpdateAt":1700000000,"Expire":1700003600,"KvPair":{"key":")" +
                           std::string(200, 'v') + "\"}}";
  std::string error;
  {
    // The inner block confines the limit to the one write, so the checks below run without it.
    testing::FileSizeLimit full(64);  // the new text is longer: its write fails midway
    error = writeSession(ss);
  }
  EXPECT_EQ(error.rfind("write sessions/u.json: ", 0), 0u) << error;
  EXPECT_EQ(readFile(kPath), old);
  // The full listing shows that the failed write leaves no partial or temporary file next to the
  // old one.
  EXPECT_EQ(everything(),
            (std::vector<std::string>{"work", "work/sessions", "work/sessions/u.json"}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"Error writing session u: \r\n " + json + " \r\n",
                                              error + "\n"}));
}

TEST_F(SessionStoreTest, OpenIDThatCouldLeaveItsDirectoryNeverReachesTheFileSystem) {
  // Targets the names would reach if joined unchecked: inside and outside the working directory.
  writeFile("victim.json", "inside");
  writeFile("../victim.json", "outside");
  const auto before = everything();
  // Joined unchecked, "sessions/../victim.json" is the file inside the working directory and
  // "sessions/../../victim.json" the one above it. The last name needs its explicit length: built
  // from the literal alone it would stop at the NUL and become the harmless "vic".
  for (const std::string& openID : std::vector<std::string>{"../victim", "../../victim", "..", ".",
                                                            "a/b", std::string("vic\0tim", 7)}) {
    clearLogs();
    OpenIDSessionData ss = load(openID);
    EXPECT_EQ(ss.OpenID, openID);
    EXPECT_EQ(ss.Expire, kNow + 3600);
    // With a procedure set, the first save takes the writing branch; Expire = 0 further down sends
    // the second one to the removing branch. Both must refuse.
    ss.Procedure = "p";
    EXPECT_NE(writeSession(ss), "");
    ss.save();
    ss.Expire = 0;
    ss.save();
    deleteSession(openID);
    std::string refusal = unsafeNameText("OpenID", openID) + "\n";
    // Five calls, five lines: the load, the write, two saves and the delete each refuse once. No
    // "Creating path" line appears, so not even the directory is made.
    EXPECT_EQ(logs(), std::vector<std::string>(5, refusal));
  }
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(readFile("victim.json"), "inside");
  EXPECT_EQ(readFile("../victim.json"), "outside");
  EXPECT_EQ(unsafeNameText("OpenID", "../victim"),
            R"(Refusing OpenID "../victim": it could name a file outside its directory)");
}

// The empty name joins to "sessions/.json", which stays inside the directory, so it is accepted as
// a name like others.
TEST_F(SessionStoreTest, EmptyOpenIDNamesADotJsonFile) {
  OpenIDSessionData ss = createEmptySession("", 3600);
  ss.Procedure = "p";
  ss.save();
  EXPECT_TRUE(exists("sessions/.json"));
  EXPECT_EQ(load("").Procedure, "p");
}

// The record of a session that names a procedure, as the store writes it.
const std::string kStoredRecord =
    R"({"OpenID":"u","Procedure":"p","CreateAt":1,"UpdateAt":2,"Expire":1800000000,)"
    R"("KvPair":{"k":"v"}})";

// Replacing a file puts a different inode under its path even when the bytes are equal, so an
// unchanged inode shows that the file was left alone. Returns 0 when the path cannot be examined.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SessionStoreTest, SaveLeavesAFileThatHoldsTheRecordAloneAndStillSaysSo) {
  writeSettledFile(kPath, kStoredRecord);
  const ino_t before = inodeOf(kPath);
  // Counting starts before the load, so the one read expected below is the load's, and save is
  // shown to decide without reading again.
  testing::FileOpCounts ops;
  OpenIDSessionData ss = load("u");
  clearLogs();
  ss.save();
  EXPECT_EQ(ops.reads(kPath), 1);
  EXPECT_EQ(ops.allReplaces(), 0);
  EXPECT_EQ(inodeOf(kPath), before);
  EXPECT_EQ(readFile(kPath), kStoredRecord);
  EXPECT_EQ(logs(), std::vector<std::string>{"write session to sessions/u.json\n"});
}

// Each case breaks one condition for leaving the file alone, and save must then write the record
// as it was loaded, even over newer content. Equal bytes are not enough: a file replaced by an
// identical one is still written.
TEST_F(SessionStoreTest, SaveWritesAFileThatWouldChange) {
  const std::string spaced =
      R"({"OpenID":"u", "Procedure":"p","CreateAt":1,"UpdateAt":2,"Expire":1800000000,)"
      R"("KvPair":{"k":"v"}})";
  struct Case {
    std::string name;
    std::string content;              // what the file holds when the record is loaded
    std::function<void()> meanwhile;  // done to the file between load and save
  } cases[] = {
      {"other bytes for the same record", spaced, [] {}},
      {"other permission bits", kStoredRecord,
       [] {
         std::filesystem::permissions(kPath, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write |
                                                 std::filesystem::perms::group_read);
       }},
      {"changed after the load", kStoredRecord,
       [] { writeSettledFile(kPath, R"({"OpenID":"u","Procedure":"q"})"); }},
      {"replaced after the load by the same bytes", kStoredRecord,
       [] {
         std::filesystem::remove(kPath);
         writeSettledFile(kPath, kStoredRecord);
       }},
      {"removed after the load", kStoredRecord, [] { std::filesystem::remove(kPath); }},
      {"modified just before the load", kStoredRecord,
       [] {
         // A file modified this close to the load could change again without its timestamp showing
         // it, so an unchanged timestamp proves nothing and the file is written.
         std::filesystem::last_write_time(kPath, std::filesystem::file_time_type::clock::now());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettledFile(kPath, c.content);
    // This case has to alter the file before it is loaded; the others alter it between load and
    // save.
    if (c.name == "modified just before the load") c.meanwhile();
    OpenIDSessionData ss = load("u");
    if (c.name != "modified just before the load") c.meanwhile();
    testing::FileOpCounts ops;
    clearLogs();
    ss.save();
    EXPECT_EQ(ops.replaces(kPath), 1);
    EXPECT_EQ(readFile(kPath), kStoredRecord);  // the record as loaded
    EXPECT_EQ(mode(kPath), 0600u);
    EXPECT_EQ(logs(), std::vector<std::string>{"write session to sessions/u.json\n"});
  }
}

TEST_F(SessionStoreTest, RecallingALoadLogsWhatLoadingAgainWouldWithoutReading) {
  struct Case {
    std::string name;
    std::string content;  // of the file; empty: none
    bool read;            // the record stands as loaded
    std::vector<std::string> lines;
  } cases[] = {
      {"no file", "", false, {}},
      {"a record", kStoredRecord, true, {"read session from sessions/u.json\r\n"}},
      {"not a record",
       "{",
       false,
       {"read session from sessions/u.json\r\n",
        "Session Content [path=sessions/u.json] not correct: \n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the directory, the load in the "no file" case makes it and logs that. The line is
    // cleared with the rest, so recalling is expected to log nothing.
    std::filesystem::remove_all("sessions");
    if (!c.content.empty()) writeFile(kPath, c.content);
    OpenIDSessionData loaded = load("u");
    clearLogs();
    testing::FileOpCounts ops;
    // False for the missing and the undecodable file alike: loading either again would make
    // another fresh record, so the loaded one does not stand.
    EXPECT_EQ(recallSession("u", loaded), c.read);
    EXPECT_EQ(ops.reads(kPath), 0);
    EXPECT_EQ(logs(), c.lines);
    // What loading again logs.
    clearLogs();
    // A real second load is held to the same lines, so the expectations for recallSession cannot
    // drift from what loading logs.
    load("u");
    EXPECT_EQ(logs(), c.lines);
  }
}

}  // namespace
}  // namespace session
