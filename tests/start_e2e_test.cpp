// The start command as a newcomer runs it: the working directory its setup prepares, then the
// mock and the server it starts, talked to with the very commands it prints, and stopped with
// Ctrl-C. It runs with --no-build on the binaries of this build, so it installs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using testsupport::TempDir;

// What the server adds after its reply to an ordinary text. The leading line breaks are part of it
// and matter for the indented output compared below.
constexpr char kHint[] = "\n\n关键词 [转接] 将后续信息都转接到 客服";

// The repository holding this file (tests/ lies directly in it).
std::string repoFile(const std::string& relative) {
  // With operator/, an absolute path would replace the source directory, so `relative` must not
  // begin with a slash.
  return (std::filesystem::path(WXS_SOURCE_DIR) / relative).string();
}

// What a finished script leaves: its exit status and both outputs. The status stays -1 until a run
// has filled it in.
struct ScriptRun {
  int status = -1;
  std::string out, err;
};

// Runs bash with `args` as its own arguments: either a script's path followed by the script's
// arguments, or "-c" and a command line. Relative paths in them are resolved against cwd.
ScriptRun runIn(const std::string& cwd, const std::string& name,
                const std::vector<std::string>& args) {
  testsupport::Process p(name, "/bin/bash", args, cwd);
  ScriptRun r;
  // The outputs are read only after the exit, so they are complete.
  r.status = p.waitExit(std::chrono::seconds(30));
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

// An adminPort of 0 means that the argument is left out, which makes the script fall back on its
// default port, 65510.
ScriptRun prepare(const TempDir& tmp, const std::string& dir, int port, int mockPort,
                  int adminPort = 0) {
  std::vector<std::string> args{repoFile("scripts/prepare-workdir"), dir, std::to_string(port),
                                std::to_string(mockPort)};
  if (adminPort != 0) args.push_back(std::to_string(adminPort));
  return runIn(tmp.path(), "prepare", args);
}

// Text that is not JSON, or JSON that is not an object, throws here and so fails the test.
boost::json::object jsonFile(const std::string& path) {
  return boost::json::parse(testsupport::readFile(path)).as_object();
}

// A missing key and a value that is not a string both give "", so the caller's comparison fails
// with a readable message instead of an exception.
std::string text(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only the permission bits: a regular file's 0100600 becomes 0600. When stat() fails the result is
// 0, which matches no mode expected here, so a missing file fails the check too.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The order matters to the test that runs the script twice: it pairs these names with the saved
// contents by index.
const char* const kConfigs[] = {"server_config.json", "crm_config.json", "deploy_config.json"};

TEST(StartSetup, WiresTheDirectoryToTheMockWithFreshFakeSecrets) {
  TempDir tmp;
  std::string run = tmp.file("run");
  // No admin port is given, so the script's default must appear in deploy_config.json below.
  ASSERT_EQ(prepare(tmp, run, 47000, 47001).status, 0);

  auto server = jsonFile(run + "/server_config.json");
  for (const char* key : {"Token", "AppSecret", "Appid", "PublicAccountID"}) {
    EXPECT_NE(text(server, key).find("FAKE"), std::string::npos) << key << " looks real";
  }
  // The platform's form of an AES key: 43 Base64 characters, which make 32 bytes once the "=" left
  // off at the end is put back.
  EXPECT_EQ(text(server, "EncodingAESKey").size(), 43u);
  EXPECT_EQ(text(server, "AuthTokenSaveTo"), run + "/access_token.json");
  auto crm = jsonFile(run + "/crm_config.json");
  // The slash after the port is part of the prefix; without it, port 470010 would pass as well.
  EXPECT_EQ(text(crm, "BaseURL").rfind("http://127.0.0.1:47001/", 0), 0u) << text(crm, "BaseURL");
  EXPECT_FALSE(text(crm, "UserName").empty());
  EXPECT_FALSE(text(crm, "UserPass").empty());
  auto deploy = jsonFile(run + "/deploy_config.json");
  EXPECT_EQ(text(deploy, "Listen"), "127.0.0.1:47000");
  EXPECT_EQ(text(deploy, "AdminListen"), "127.0.0.1:65510");  // the server's default port
  for (const char* key : {"PlatformAPIBase", "StaticMapBase", "MapPageBase"}) {
    EXPECT_EQ(text(deploy, key), "http://127.0.0.1:47001") << key;
  }
  EXPECT_EQ(text(deploy, "FrontEndDir"), run + "/www/");
  EXPECT_EQ(text(deploy, "CRMAttachmentDir"), run + "/attachments/");
  EXPECT_TRUE(testsupport::fileExists(run + "/www/index.html"));
  EXPECT_TRUE(testsupport::fileExists(run + "/attachments"));
  // These files hold the secrets, so only their owner may read them.
  for (const char* name : kConfigs) EXPECT_EQ(modeOf(run + "/" + name), 0600u) << name;
  EXPECT_EQ(modeOf(run), 0700u);

  // Another directory gets secrets of its own: none is built in.
  std::string other = tmp.file("other");
  // A second directory for the same server and mock ports, so that differing secrets cannot come
  // from those. The explicit admin port also covers the argument the first run left out.
  ASSERT_EQ(prepare(tmp, other, 47000, 47001, 47002).status, 0);
  EXPECT_EQ(text(jsonFile(other + "/deploy_config.json"), "AdminListen"), "127.0.0.1:47002");
  auto otherServer = jsonFile(other + "/server_config.json");
  for (const char* key : {"Token", "EncodingAESKey", "AppSecret"}) {
    EXPECT_NE(text(otherServer, key), text(server, key)) << key;
  }
  EXPECT_NE(text(jsonFile(other + "/crm_config.json"), "UserPass"), text(crm, "UserPass"));
}

TEST(StartSetup, RunningItAgainKeepsEveryFile) {
  TempDir tmp;
  std::string run = tmp.file("run");
  ASSERT_EQ(prepare(tmp, run, 47000, 47001, 47002).status, 0);
  std::vector<std::string> before;
  for (const char* name : kConfigs) before.push_back(testsupport::readFile(run + "/" + name));
  // Stands for a page the user has put in place. Were it the generated one, a second run that
  // wrote it afresh would go unnoticed.
  testsupport::writeFile(run + "/www/index.html", "the association's own page");

  struct Case {
    const char* name;
    int port;
    int adminPort;
    int status;
    // An empty string is found in any text, so the case that succeeds checks only the status and
    // the files.
    const char* said;  // in the error output
  };
  // The directory was prepared for ports 47000 and 47002. Asking for the same ones succeeds;
  // asking for others is refused with status 1 and a message naming the mismatch. In the last case
  // the 0 leaves the argument out, so the default 65510 is compared with 47002 and refused.
  const Case cases[] = {
      {"same ports", 47000, 47002, 0, ""},
      {"another port", 47010, 47002, 1, "does not serve on port 47010"},
      {"another admin port", 47000, 47012, 1,
       "opens the admin listener on \"127.0.0.1:47002\", not port 47012"},
      {"the default admin port", 47000, 0, 1, "not port 65510"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRun r = prepare(tmp, run, c.port, 47001, c.adminPort);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    // Checked after the refusals as well: a refused run must not have rewritten anything before it
    // gave up.
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(testsupport::readFile(run + "/" + kConfigs[i]), before[i]) << kConfigs[i];
    }
    EXPECT_EQ(testsupport::readFile(run + "/www/index.html"), "the association's own page");
  }
}

// The line of `out` that ends with `tail`, without its leading blanks; empty when none does.
std::string printedCommand(const std::string& out, const std::string& tail) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The length test comes first because size() is unsigned: for a line shorter than the tail,
    // the subtraction would wrap round to a huge position and compare() would throw.
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return line.substr(line.find_first_not_of(' '));
    }
  }
  return {};
}

TEST(Start, StartsThePairThatThePrintedCommandsTalkToAndStopsBothOnCtrlC) {
  TempDir tmp;
  // Each port is asked for separately, and a number may come up twice, so the loops draw again
  // until all three differ.
  int port = testsupport::freePort();
  int mockPort = testsupport::freePort();
  while (mockPort == port) mockPort = testsupport::freePort();
  int adminPort = testsupport::freePort();
  while (adminPort == port || adminPort == mockPort) adminPort = testsupport::freePort();
  // setsid makes the script the leader of its own process group, as a terminal's foreground job
  // is, so that Ctrl-C can be sent to the whole group.
  testsupport::Process start(
      "start", "/usr/bin/setsid",
      {"/bin/bash", repoFile("scripts/start"), "--no-build", "--build-dir",
       testsupport::builtBinary(""), "--dir", tmp.file("run"), "--port", std::to_string(port),
       "--mock-port", std::to_string(mockPort), "--admin-port", std::to_string(adminPort)},
      tmp.path());
  // The wait ends on the script's last line or on its exit, so a start that fails is reported at
  // once and not after the full minute.
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        return start.stdoutText().find("Stop both with Ctrl-C.") != std::string::npos ||
               !start.running();
      },
      std::chrono::seconds(60)));
  // Tells the two ends of that wait apart, and shows the output if the script has gone.
  ASSERT_TRUE(start.running()) << start.stdoutText() << start.stderrText();
  std::string printed = start.stdoutText();

  // The commands as printed, run from the same directory: they use the generated account file.
  std::string textCommand = printedCommand(printed, " text --content hello");
  std::string subscribe = printedCommand(printed, " event subscribe --event-key qrscene_1");
  ASSERT_FALSE(textCommand.empty()) << printed;
  ASSERT_FALSE(subscribe.empty()) << printed;
  // The path is relative to the directory the script was started in, so the commands below have to
  // run in tmp.path() as well.
  EXPECT_NE(textCommand.find("--config run/server_config.json"), std::string::npos) << textCommand;

  // The line goes to bash unchanged, so its quoting and paths are tested just as a user would
  // paste them.
  ScriptRun r = runIn(tmp.path(), "wxsim", {"-c", textCommand});
  EXPECT_EQ(r.status, 0) << r.out << r.err << start.stderrText();
  std::string content = "  Content: hello";
  // The simulator lines up a value's further lines under its first: "  Content: " is 2 + 8 + 1 =
  // 11 characters wide, so each line break is followed by 11 blanks. The loop runs over a
  // std::string because the array itself would also yield its terminating zero.
  for (char ch : std::string(kHint)) {
    content += ch == '\n' ? "\n" + std::string(11, ' ') : std::string(1, ch);  // under the value
  }
  EXPECT_NE(r.out.find("reply: text (encrypted, signature verified)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(content + "\n"), std::string::npos) << r.out;

  r = runIn(tmp.path(), "wxsim", {"-c", subscribe});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The line break directly after the key shows that this reply does not carry the hint.
  EXPECT_NE(r.out.find("  Content: qrscene_1\n"), std::string::npos) << r.out;

  // The tail holds the port and the closing slash, so the line for the metrics cannot match it.
  std::string curl = printedCommand(printed, "curl http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(curl.empty()) << printed;
  // Only the address is taken from the printed line; the request itself is made in this process.
  auto page = testsupport::httpGet(curl.substr(curl.find("http://")));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("The WeChat account server is running"), std::string::npos);
  // The admin listener is where the printed command says, not on the default port.
  std::string metrics =
      printedCommand(printed, "curl http://127.0.0.1:" + std::to_string(adminPort) + "/metrics");
  ASSERT_FALSE(metrics.empty()) << printed;
  auto scraped = testsupport::httpGet(metrics.substr(metrics.find("http://")));
  EXPECT_EQ(scraped.status, 200);
  EXPECT_NE(scraped.body.find("wechat_sessions_live"), std::string::npos);

  // Ctrl-C: the terminal sends SIGINT to the whole foreground process group.
  ASSERT_EQ(::kill(-start.pid(), SIGINT), 0);
  // 130 is 128 + 2, the shell's usual status for an end by SIGINT.
  EXPECT_EQ(start.waitExit(std::chrono::seconds(20)), 130) << start.stdoutText();
  EXPECT_NE(start.stdoutText().find("stopped"), std::string::npos);
  // A timeout of zero asks whether the port answers now. The script has already exited, so a
  // server or mock that still listens has outlived it.
  EXPECT_FALSE(testsupport::waitForPort(port, std::chrono::milliseconds(0))) << "server left";
  EXPECT_FALSE(testsupport::waitForPort(mockPort, std::chrono::milliseconds(0))) << "mock left";
  // The headings of sanitizer reports. In a build without sanitizers there is nothing to find and
  // the loop passes.
  for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
    EXPECT_EQ(start.stderrText().find(marker), std::string::npos) << start.stderrText();
  }
}

}  // namespace
