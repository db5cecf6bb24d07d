// The log under journald: with JOURNAL_STREAM naming standard error (as systemd sets it for
// StandardError=journal) every log line starts with its syslog priority, which the journal
// strips; elsewhere the lines are as before. LogPriorityPrefix decides outright.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// "device:inode" of a file, as systemd writes JOURNAL_STREAM.
std::string deviceAndInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

enum class Stream { none, standardError, otherFile };

struct Case {
  Stream journalStream;
  const char* setting;  // LogPriorityPrefix; nullptr: not set
  bool prefixed;
};

// Starts a server in a fresh deployment whose platform refuses tokens (so the start logs
// failures), with JOURNAL_STREAM as the case says, sends a callback with a wrong signature and
// returns the server's log.
std::string logOfARun(const Case& c) {
  DeploymentOptions o;
  o.startServer = false;
  if (c.setting) o.extraDeploy = std::string(R"("LogPriorityPrefix":")") + c.setting + "\",";
  Deployment d(o);
  d.mockBehaviour(R"({"token":"error"})");
  // The server's standard error is this file, truncated, not replaced, when it starts: its device
  // and inode are known before.
  const std::string err = d.dir.file("server.stderr");
  const std::string other = d.dir.file("server.stdout");
  testsupport::writeFile(err, "");
  testsupport::writeFile(other, "");
  std::map<std::string, std::string> env;
  if (c.journalStream == Stream::standardError) env["JOURNAL_STREAM"] = deviceAndInode(err);
  if (c.journalStream == Stream::otherFile) env["JOURNAL_STREAM"] = deviceAndInode(other);
  testsupport::Process server("server", testsupport::builtBinary("src/frame/wechat-server"), {},
                              d.dir.path(), env);
  EXPECT_TRUE(testsupport::waitForPort(d.serverPort)) << server.stderrText();
  auto bad = testsupport::httpPost(d.serverURL("/api?signature=0&timestamp=1&nonce=2"), "<xml/>",
                                   {"Content-Type: text/xml"});
  EXPECT_EQ(bad.status, 401);
  std::string log;
  testsupport::waitUntil([&] {
    log = server.stderrText();
    return log.find("signature of URL incorrect") != std::string::npos;
  });
  return log;
}

class JournalLog : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { ::unsetenv("JOURNAL_STREAM"); }  // as the case says only
};

TEST_P(JournalLog, PrioritiesPrefixTheLinesOnlyWhereTheyGoToTheJournal) {
  const Case& c = GetParam();
  std::string log = logOfARun(c);
  static const std::regex time(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::map<std::string, std::string> priorityOf;  // text after the time -> prefix
  auto lines = linesOf(log);
  ASSERT_GE(lines.size(), 3u) << log;
  for (const auto& line : lines) {
    std::string prefix;
    std::string rest = line;
    if (c.prefixed) {
      ASSERT_TRUE(std::regex_search(line, std::regex("^<[346]>"))) << line;
      prefix = line.substr(0, 3);
      rest = line.substr(3);
    } else {
      ASSERT_NE(line.substr(0, 1), "<") << line;
    }
    std::smatch m;
    if (std::regex_search(rest, m, time) && m.position(0) == 0) {
      std::string text = rest.substr(m.length());
      if (!text.empty() && text.back() == '\r') text.pop_back();
      priorityOf.emplace(text, prefix);
    }
  }
  const std::string info = c.prefixed ? "<6>" : "", warning = c.prefixed ? "<4>" : "",
                    error = c.prefixed ? "<3>" : "";
  // The texts are the same with and without the prefix; their priorities follow what they say.
  for (const auto& [start, expected] : std::vector<std::pair<std::string, std::string>>{
           {"session manager start..", info},
           {"signature of URL incorrect", warning},
           {"access token refused by the platform: errcode ", error},
       }) {
    auto found = priorityOf.lower_bound(start);
    ASSERT_TRUE(found != priorityOf.end() && found->first.rfind(start, 0) == 0)
        << start << " not in\n"
        << log;
    EXPECT_EQ(found->second, expected) << found->first;
  }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* kStreams[] = {"NoJournal", "JournalOnStderr", "JournalElsewhere"};
  return std::string(kStreams[static_cast<int>(info.param.journalStream)]) + "_" +
         (info.param.setting ? info.param.setting : "unset");
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalLog,
                         ::testing::Values(Case{Stream::standardError, nullptr, true},
                                           Case{Stream::none, nullptr, false},
                                           // the journal's stream, but not standard error
                                           Case{Stream::otherFile, nullptr, false},
                                           Case{Stream::standardError, "auto", true},
                                           Case{Stream::none, "always", true},
                                           Case{Stream::standardError, "never", false}),
                         caseName);

}  // namespace
