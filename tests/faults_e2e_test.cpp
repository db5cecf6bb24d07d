// Faults end to end: the built server killed in the middle of its writes and started again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "deployment.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

constexpr const char* kRemovedLine = "removed {} temporary files of unfinished writes";

std::string removedLine(std::size_t n) {
  std::string line = kRemovedLine;
  return line.replace(line.find("{}"), 2, std::to_string(n));
}

std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

// The line of the server's log (without its time) that reports the start-up sweep, once it is
// there; "" when it did not come.
std::string sweepLine(const WechatServer& server) {
  std::string found;
  waitUntil([&] {
    for (const auto& line : server.logLines()) {
      if (line.rfind("removed ", 0) == 0 && line.find("unfinished writes") != std::string::npos) {
        found = line;
        return true;
      }
    }
    return false;
  });
  return found;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The files the start-up sweep must remove, and others beside them that it must keep.
TEST(FaultsE2E, StartUpRemovesOnlyTheTemporaryFilesOfUnfinishedWrites) {
  DeploymentOptions options;
  options.startServer = false;
  Deployment d(options);
  const std::vector<std::string> leftovers = {
      "sessions/.u1.json.tmp123456789",
      "sessions/.u2.json.tmp000000001",
      "procedure/.u1.json.tmp222222222",
      "procedure/GetBasicUserInfo/.u1.json.tmp333333333",
      ".token.json.tmp444444444",                  // the token file's (token.json)
      "attachments/.crm_attach_abc.tmp555555555",  // a cross-file-system move's
  };
  const std::vector<std::string> kept = {
      "sessions/u1.json",
      "sessions/.u1.json.tmp1234",  // not the pattern
      "sessions/notes.txt",
      "procedure/GetBasicUserInfo/u1.json",
      ".other.json.tmp666666666",      // beside the token file, but not its own
      "attachments/crm_attach_abc",    // a cached attachment
      "wechat_tarvo_123456789",        // the downloads' directory is not swept
      "www/.index.html.tmp777777777",  // nor the front-end
  };
  for (const auto& f : leftovers) {
    fs::create_directories(fs::path(d.dir.file(f)).parent_path());
    writeFile(d.dir.file(f), "");
  }
  for (const auto& f : kept) {
    fs::create_directories(fs::path(d.dir.file(f)).parent_path());
    writeFile(d.dir.file(f), "{}");
  }

  WechatServer server(d.dir, d.settings());
  ASSERT_TRUE(server.up()) << server.log();
  EXPECT_EQ(sweepLine(server), removedLine(leftovers.size())) << server.log();
  for (const auto& f : leftovers) EXPECT_FALSE(fileExists(d.dir.file(f))) << f;
  for (const auto& f : kept) EXPECT_EQ(readFile(d.dir.file(f)), "{}") << f;

  // Before anything else of the start: right after the configuration.
  auto lines = server.logLines();
  auto sweep = std::find(lines.begin(), lines.end(), removedLine(leftovers.size()));
  auto config = std::find(lines.begin(), lines.end(), "read CRM config from crm_config.json");
  auto manager = std::find(lines.begin(), lines.end(), "session manager start..");
  EXPECT_LT(config, sweep);
  EXPECT_LT(sweep, manager);
  EXPECT_EQ(server.sanitizerFindings(), "");
}

// Followers inside a procedure: each message rewrites the follower's chat state and session
// record. The server is killed (SIGKILL) in the middle of a burst of them and started again.
class KillTest : public ::testing::Test {
 protected:
  static constexpr int kFollowers = 32;
  static constexpr int kSenders = 8;

  void TearDown() override { EXPECT_EQ(d.sanitizerFindings(), ""); }

  static std::string user(int i) { return "kill-" + std::to_string(i); }
  void prepare() {
    long future = std::time(nullptr) + 3600;
    fs::create_directories(d.dir.file("sessions"));
    fs::create_directories(d.dir.file("procedure/GetBasicUserInfo"));
    for (int i = 0; i < kFollowers; ++i) {
      writeFile(d.dir.file("sessions/" + user(i) + ".json"),
                R"({"OpenID":")" + user(i) +
                    R"(","Procedure":"GetBasicUserInfo","CreateAt":1,"UpdateAt":1,"Expire":)" +
                    std::to_string(future) + R"(,"KvPair":{}})");
      writeFile(d.dir.file("procedure/GetBasicUserInfo/" + user(i) + ".json"),
                R"({"OpenID":")" + user(i) +
                    R"(","Procedure":"GetBasicUserInfo","Name":"AskName","Expire":)" +
                    std::to_string(future) + R"(,"Save":{"k":"v"}})");
    }
  }

  // The files of the store and the token file's directory, relative to the working directory.
  std::vector<std::string> storeFiles() const {
    std::vector<std::string> out;
    for (const char* dir : {"sessions", "procedure", "procedure/GetBasicUserInfo", "."}) {
      for (const auto& e : fs::directory_iterator(d.dir.file(dir))) {
        if (e.is_regular_file())
          out.push_back(std::string(dir) + "/" + e.path().filename().string());
      }
    }
    return out;
  }

  Deployment d;
};

TEST_F(KillTest, AKillDuringWritesLeavesNoTemporaryFileAndWholeRecords) {
  prepare();
  std::mutex mutex;
  std::condition_variable answered;
  int replies = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  senders.reserve(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int m = 0; m < 2000 && !stop; ++m) {
        int follower = s + kSenders * (m % (kFollowers / kSenders));
        auto r =
            d.postMessage(user(follower), "text", cdata("Content", "msg " + std::to_string(m)));
        if (r.status != 200) break;  // the server is gone
        std::lock_guard lock(mutex);
        ++replies;
        answered.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    // Well into the burst: every follower's files have been rewritten, more writes are queued.
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(60), [&] { return replies >= 96; }));
  }
  d.server->process().kill(SIGKILL);
  EXPECT_EQ(d.server->process().waitExit(), 128 + SIGKILL);
  stop = true;
  for (auto& t : senders) t.join();
  std::string firstLog = d.server->log();
  EXPECT_NE(firstLog.find("write session to sessions/"), std::string::npos) << firstLog;

  d.server = std::make_unique<WechatServer>(d.dir, d.settings());
  d.serverPort = d.server->port();
  ASSERT_TRUE(d.server->up()) << d.server->log();
  EXPECT_NE(sweepLine(*d.server), "") << d.server->log();

  const std::regex temporary(R"(.*/\..*\.tmp[0-9]+)");
  std::size_t records = 0;
  for (const auto& f : storeFiles()) {
    EXPECT_FALSE(std::regex_match(f, temporary)) << f;
    if (f.rfind("./", 0) == 0) continue;  // the configuration and the token file
    ++records;
    EXPECT_EQ(modeOf(d.dir.file(f)), 0600u) << f;
    boost::system::error_code ec;
    auto v = boost::json::parse(readFile(d.dir.file(f)), ec);
    ASSERT_FALSE(ec) << f << ": " << readFile(d.dir.file(f));
    ASSERT_TRUE(v.is_object()) << f;
    EXPECT_EQ(fs::path(f).stem().string(), std::string(v.as_object().at("OpenID").as_string()))
        << f;
  }
  EXPECT_EQ(records, 2u * kFollowers);  // nothing lost, nothing torn

  // And the followers carry on where they stood.
  auto r = d.postMessage(user(0), "text", cdata("Content", "after the restart"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");  // still inside the procedure
}

}  // namespace
