// What the built server says about itself and its set-up when it starts: "--version", the
// configuration directory of "--config-dir", and the directories it needs but does not create
// (a warning at start, the readiness answer, no download left behind).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// Relative to the build directory; builtBinary() turns it into a full path.
const std::string kServer = "src/frame/wechat-server";

// Lists the names in dir without "." and "..", in whatever order readdir() gives them, so a caller
// comparing against a list has to sort first. A directory that cannot be opened gives the same
// empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Counts the lines that have `start` as a prefix. rfind() with position 0 can match only at the
// beginning of the line, so the same words further along do not count.
long linesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

// Options for a deployment that leaves its server unstarted, so that a test can first remove a
// directory or move the configuration, then start a server of its own on the deployment's
// settings.
DeploymentOptions mockOnly(bool admin = false) {
  DeploymentOptions o;
  o.startServer = false;
  o.adminListener = admin;
  return o;
}

TEST(Version, PrintsNameVersionRevisionAndBuildType) {
  TempDir dir;
  Process p("version", builtBinary(kServer), {"--version"}, dir.path());
  EXPECT_EQ(p.waitExit(), 0);
  // The revision is twelve lower-case hex digits, with "-dirty" allowed after them, or the word
  // "unknown". regex_match() has to cover the whole output, so one extra line before or after this
  // one fails the test.
  static const std::regex line(
      R"(wechat-server 1\.0\.0 \(revision ([0-9a-f]{12}(-dirty)?|unknown), [A-Za-z]+ build\)\n)");
  EXPECT_TRUE(std::regex_match(p.stdoutText(), line)) << p.stdoutText();
  EXPECT_EQ(p.stderrText(), "");
  // It reads no configuration and writes nothing.
  auto files = entries(dir.path());
  // readdir() promises no order. The two names expected are the captured output of the process
  // called "version", so a third entry would be something the server wrote itself.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, std::vector<std::string>({"version.stderr", "version.stdout"}));
}

TEST(Version, TheBuildInfoGaugeNamesTheSameVersionAndRevision) {
  TempDir dir;
  Process version("version", builtBinary(kServer), {"--version"}, dir.path());
  ASSERT_EQ(version.waitExit(), 0);
  std::smatch m;
  std::string out = version.stdoutText();
  // \S+ takes everything up to the comma: "(revision 0123456789ab-dirty, Debug build)" gives
  // "0123456789ab-dirty".
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\(revision (\S+),)")));
  std::string revision = m[1];

  DeploymentOptions o;
  o.adminListener = true;
  Deployment d(o);
  ASSERT_TRUE(waitForPort(d.adminPort));
  std::string metrics = httpGet(d.adminURL("/metrics")).body;
  // The sample is matched together with its value and line end, so a gauge of 10 or a further
  // label would not pass.
  EXPECT_NE(metrics.find("wechat_build_info{revision=\"" + revision + "\",version=\"1.0.0\"} 1\n"),
            std::string::npos)
      << metrics;
}

// The files come from the configuration directory; everything the server writes, with relative
// paths, goes to its working directory.
TEST(ConfigDir, ReadsTheFilesThereAndWritesInTheWorkingDirectory) {
  // The deployment gives the settings, the port and the working directory. The server under test
  // is started by hand further down, because its configuration lies elsewhere.
  Deployment d(mockOnly());
  TempDir conf;
  WechatServer::writeConfigs(conf, d.settings(), d.serverPort);
  std::string account = readFile(conf.file("server_config.json"));
  // The token's path is made relative on purpose: where token.json turns up then shows which
  // directory the server resolves it against. [^"]* stops at the closing quote, so the members
  // after it stay as they were.
  account = std::regex_replace(account, std::regex(R"("AuthTokenSaveTo":"[^"]*")"),
                               R"("AuthTokenSaveTo":"token.json")");
  writeFile(conf.file("server_config.json"), account);

  Process server("server", builtBinary(kServer), {"--config-dir", conf.path()}, d.dir.path());
  ASSERT_TRUE(waitForPort(d.serverPort)) << server.stderrText();
  std::string log = server.stderrText();
  EXPECT_NE(log.find(" read Wechat API config from " + conf.path() + "/server_config.json\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" read CRM config from " + conf.path() + "/crm_config.json\r\n"),
            std::string::npos)
      << log;
  // The start-up agent-list refresh fetched a token: its file is in the working directory.
  EXPECT_TRUE(waitUntil([&] { return fileExists(d.dir.file("token.json")); }));
  // Checked after the wait above, when the token has been saved; earlier, the file's absence would
  // prove nothing.
  EXPECT_FALSE(fileExists(conf.file("token.json")));
  EXPECT_EQ(httpGet(d.serverURL("/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt")).status, 200);
  // SIGKILL ends the server without its orderly stop, and waitExit() makes sure it is gone before
  // the check starts in the same working directory.
  server.kill(SIGKILL);
  server.waitExit();

  // The set-up check reads the same directory.
  Process check("check", builtBinary(kServer), {"--config-dir", conf.path(), "--check"},
                d.dir.path());
  EXPECT_EQ(check.waitExit(std::chrono::seconds(60)), 0) << check.stdoutText();
  EXPECT_NE(check.stdoutText().find("ok   server_config.json: read\n"), std::string::npos);
  EXPECT_NE(check.stdoutText().find("ok   deploy_config.json: read\n"), std::string::npos);
}

// Both directories are empty, so the first file the server wants is already missing. The message
// must give the full path under --config-dir, and the exit status is 1, unlike the 2 for wrong
// arguments.
TEST(ConfigDir, AMissingFileIsNamedByItsPath) {
  TempDir work, conf;
  Process server("server", builtBinary(kServer), {"--config-dir", conf.path()}, work.path());
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_NE(
      server.stderrText().find(" Cannot read config from " + conf.path() + "/server_config.json\n"),
      std::string::npos)
      << server.stderrText();
}

TEST(ConfigDir, ArgumentsItCannotTakeGetTheUsage) {
  // In order: the option without its value, with an empty value and given twice, two modes at
  // once, a misspelt option, and an argument too many.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--config-dir"}, std::vector<std::string>{"--config-dir", ""},
        std::vector<std::string>{"--config-dir", "a", "--config-dir", "b"},
        std::vector<std::string>{"--version", "--check"}, std::vector<std::string>{"--chek"},
        std::vector<std::string>{"--check", "extra"}}) {
    TempDir dir;
    Process p("server", builtBinary(kServer), args, dir.path());
    EXPECT_EQ(p.waitExit(), 2) << args[0];
    // The error output is compared whole, so the usage must stand alone, with no message about
    // configuration files: the arguments are refused before any file is looked for.
    EXPECT_EQ(p.stderrText(),
              "usage: wechat-server [--config-dir DIR] [--check]\n"
              "       wechat-server --version\n");
    EXPECT_EQ(p.stdoutText(), "");
  }
}

// The attachment directory missing: one warning, not ready, and a /crmfiles/ request answers
// "not found" without leaving its download behind.
TEST(Directories, AMissingAttachmentDirectoryIsWarnedAboutAndNotReady) {
  Deployment d(mockOnly(/*admin=*/true));
  // Set before the server starts. With the token in order, access_token is true in the readiness
  // answer, and the missing directory alone accounts for the 503.
  d.mockBehaviour(R"({"token":"ok"})");
  // rmdir() removes only an empty directory, so success also shows that the deployment had put
  // nothing there.
  ASSERT_EQ(::rmdir(d.attachmentDir().c_str()), 0);
  ServerSettings s = d.settings();
  // A temporary directory for this server alone. It starts empty, so whatever is found in it after
  // the download was left behind by that download.
  s.tmpDir = d.dir.file("tmp");
  ASSERT_EQ(::mkdir(s.tmpDir.c_str(), 0700), 0);
  WechatServer server(d.dir, s);
  ASSERT_TRUE(server.up()) << server.log();
  ASSERT_TRUE(waitForPort(d.adminPort));

  EXPECT_EQ(linesStartingWith(server.logLines(), "warning: attachment directory: " +
                                                     d.attachmentDir() + "/ does not exist"),
            1)
      << server.log();
  // Together with the check before it, this means the missing directory gives exactly one warning
  // and nothing else gives another.
  EXPECT_EQ(linesStartingWith(server.logLines(), "warning: "), 1) << server.log();

  auto ready = httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(ready.status, 503);
  // at() throws on a missing key, so a check that is renamed or dropped fails the test instead of
  // passing as false.
  auto checks = boost::json::parse(ready.body).at("checks");
  EXPECT_EQ(checks.at("attachment_dir"), false) << ready.body;
  EXPECT_EQ(checks.at("front_end_dir"), true) << ready.body;
  EXPECT_EQ(checks.at("access_token"), true) << ready.body;

  auto answer = httpGet(server.url("/crmfiles/abc123"));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "not found");
  // Shows that the file really was fetched from the CRM before the 404; without a download, the
  // empty temporary directory below would say nothing.
  EXPECT_EQ(d.mock->requestsTo("entryPoint=download").size(), 1u);
  // The log line may come a little after the answer, hence the wait.
  EXPECT_TRUE(waitUntil([&] {
    return linesStartingWith(server.logLines(), "download abc123 not kept: ") == 1;
  })) << server.log();
  EXPECT_TRUE(entries(s.tmpDir).empty());

  // Made afterwards, the directory is ready without a restart.
  ASSERT_EQ(::mkdir(d.attachmentDir().c_str(), 0700), 0);
  // The same process is asked again, so the directories must be looked at on each request and not
  // remembered from the start.
  auto later = httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(server.sanitizerFindings(), "");
}

TEST(Directories, AMissingFrontEndDirectoryIsWarnedAboutAndNotReady) {
  Deployment d(mockOnly(/*admin=*/true));
  d.mockBehaviour(R"({"token":"ok"})");
  ASSERT_EQ(::rmdir(d.frontEndDir().c_str()), 0);
  WechatServer server(d.dir, d.settings());
  ASSERT_TRUE(server.up()) << server.log();
  ASSERT_TRUE(waitForPort(d.adminPort));
  // The prefix ends at "/: ", which leaves the reason after it open.
  EXPECT_EQ(linesStartingWith(server.logLines(),
                              "warning: front-end directory: " + d.frontEndDir() + "/: "),
            1)
      << server.log();
  EXPECT_EQ(linesStartingWith(server.logLines(), "warning: "), 1) << server.log();
  auto ready = httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(ready.status, 503);
  auto checks = boost::json::parse(ready.body).at("checks");
  EXPECT_EQ(checks.at("front_end_dir"), false) << ready.body;
  EXPECT_EQ(checks.at("attachment_dir"), true) << ready.body;
  // The rest still serves.
  EXPECT_EQ(httpGet(server.url("/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt")).status, 200);
  // The start page comes from the missing directory and is not found, while the verification file
  // above does not depend on it.
  EXPECT_EQ(httpGet(server.url("/")).status, 404);
}

}  // namespace
