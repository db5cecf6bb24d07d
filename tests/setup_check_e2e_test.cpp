// "wechat-server --check" against the mock of the platform and the CRM: a line per check with
// ok or FAIL, the exit status, the failing check named for each kind of fault, and no secret in
// what it writes (the usage line for other arguments: start_checks_e2e_test).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// Every check, in the order of the output.
const std::vector<std::string> kChecks = {
    "server_config.json",   "crm_config.json",    "deploy_config.json",  "AES key",
    "app id and secret",    "callback addresses", "CRM credentials",     "front-end directory",
    "attachment directory", "listen address",     "admin listen address"};

// The tests run the server binary with --check in a prepared directory and judge it by its exit
// status and its line for each check. runCheck() starts the process and sorts its output into a
// CheckRun, which passed() and expectNoSecret() then read. One test covers a sound set-up and the
// requests it makes; the parameterised one takes a Fault, lets it spoil a fresh deployment and
// expects exactly the listed checks to fail. The deployment must be arranged before runCheck(),
// since the process reads its files and calls the mock during that run.
struct CheckRun {
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> lines;  // check name -> its whole line
};

CheckRun runCheck(const Deployment& d) {
  // Started in the deployment's directory, where the configuration files lie.
  Process check("check", builtBinary("src/frame/wechat-server"), {"--check"}, d.dir.path());
  CheckRun run;
  run.status = check.waitExit(std::chrono::seconds(60));
  run.out = check.stdoutText();
  run.err = check.stderrText();
  std::size_t pos = 0;
  while (pos < run.out.size()) {
    auto end = run.out.find('\n', pos);
    // A last line without a newline still counts: end becomes the size of the output, and pos then
    // passes it and ends the loop.
    if (end == std::string::npos) end = run.out.size();
    std::string line = run.out.substr(pos, end - pos);
    pos = end + 1;
    for (const auto& name : kChecks) {
      // The colon after the name keeps a check from matching a longer name that begins the same
      // way. Lines that fit no check, such as the allow-list, are left out of the map but stay in
      // run.out.
      if (line.starts_with("ok   " + name + ": ") || line.starts_with("FAIL " + name + ": ")) {
        // Without this a second line for the same check would silently replace the first.
        EXPECT_EQ(run.lines.count(name), 0u) << "twice: " << name;
        run.lines[name] = line;
      }
    }
  }
  return run;
}

// False both for a FAIL line and for no line at all, so a caller that must tell them apart also
// looks at run.lines.
bool passed(const CheckRun& run, const std::string& name) {
  auto it = run.lines.find(name);
  return it != run.lines.end() && it->second.starts_with("ok   ");
}

// No secret of the deployment, nor a token the mock issued, in the check's output or log.
void expectNoSecret(const Deployment& d, const CheckRun& run) {
  std::vector<std::string> secrets = {d.account.appSecret, d.account.aesKey, d.account.token,
                                      "FAKE-crm-password", "crm-user"};
  // The tokens are made up by the mock during the run, so they have to be asked for afterwards.
  // The mock must still be running here.
  auto issued = boost::json::parse(httpGet(d.mockURL("/_mock/tokens")).body);
  for (const auto& t : issued.as_array()) {
    secrets.emplace_back(t.as_string());
  }
  for (const auto& s : secrets) {
    EXPECT_EQ(run.out.find(s), std::string::npos) << "secret in the output: " << s;
    EXPECT_EQ(run.err.find(s), std::string::npos) << "secret in the log: " << s;
  }
}

// With no server running, the listen port is free and the check of the listen address can pass.
DeploymentOptions withoutServer() {
  DeploymentOptions o;
  o.startServer = false;
  return o;
}

TEST(SetupCheck, PassesAgainstTheMockAndPrintsTheAllowList) {
  Deployment d(withoutServer());
  d.mockBehaviour(R"({"callback_ips":["101.226.103.0/25","203.0.113.7"]})");
  auto run = runCheck(d);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& name : kChecks) EXPECT_TRUE(passed(run, name)) << name << "\n" << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  // Both addresses come in the order the mock gave them, one as a range and one single, with the
  // closing "deny all" after them.
  EXPECT_NE(run.out.find("\n         allow 101.226.103.0/25;\n         allow 203.0.113.7;\n"
                         "         deny all;\n"),
            std::string::npos)
      << run.out;
  expectNoSecret(d, run);

  // One token request and one authenticated CRM request; the token file is not written.
  auto tokenRequests = d.mock->requestsTo("/cgi-bin/token?");
  // ASSERT, because the next statement reads the first element.
  ASSERT_EQ(tokenRequests.size(), 1u);
  EXPECT_NE(
      std::string(tokenRequests[0].at("target").as_string()).find("grant_type=client_credential"),
      std::string::npos);
  // The number in the token shows that the list was fetched with the first token issued, so the
  // two platform checks share one.
  auto lists = d.mock->requestsTo("/cgi-bin/getcallbackip?access_token=MOCKTOKEN_1_");
  EXPECT_EQ(lists.size(), 1u);
  auto crm = d.mock->requestsTo("/crm/api/v1/App/user");
  ASSERT_EQ(crm.size(), 1u);
  EXPECT_TRUE(crm[0].at("headers").as_object().contains("Authorization"));
  EXPECT_FALSE(fileExists(d.dir.file("token.json")));
  // Joins the findings of the deployment and of the check process; both must be empty.
  EXPECT_EQ(d.sanitizerFindings() + sanitizerReport(run.err), "");
}

// One way to spoil a working set-up. The order of failing matters in its first entry, since says
// is matched against that check's line alone, and the list must not be empty.
struct Fault {
  const char* name;
  // Runs after the deployment is built and before the check starts, so it may change files,
  // directories or the mock's behaviour.
  std::function<void(Deployment&)> arrange;
  std::vector<std::string> failing;  // the checks that fail, every other one passes
  std::vector<std::string> says;     // parts of the first failing check's line
  bool holdListenPort = false;       // something else listens on the server's port
};

// A listener on the deployment's port, open while the test runs.
int holdPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

// GoogleTest finds this by argument-dependent lookup and prints the fault's name; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class SetupCheckFault : public testing::TestWithParam<Fault> {};

TEST_P(SetupCheckFault, NamesTheFailingCheckAndExitsWithStatusOne) {
  const auto& c = GetParam();
  Deployment d(withoutServer());
  c.arrange(d);
  // Taken only after arrange, and -1 stands for nothing held, so the close below is skipped.
  int held = c.holdListenPort ? holdPort(d.serverPort) : -1;
  auto run = runCheck(d);
  if (held >= 0) ::close(held);
  EXPECT_EQ(run.status, 1) << run.out;
  for (const auto& name : kChecks) {
    // Compared in both directions: a listed check that passes is an error, and so is an unlisted
    // one that fails.
    bool shouldFail = std::find(c.failing.begin(), c.failing.end(), name) != c.failing.end();
    EXPECT_EQ(passed(run, name), !shouldFail) << name << "\n" << run.out;
    // Tells a real FAIL line from a missing one, which passed() reports alike.
    EXPECT_EQ(run.lines.count(name), 1u) << name << "\n" << run.out;
  }
  const std::string& line = run.lines[c.failing.front()];
  for (const auto& part : c.says) EXPECT_NE(line.find(part), std::string::npos) << line;
  expectNoSecret(d, run);
  EXPECT_EQ(sanitizerReport(run.err), "");
}

// Starts from the deployment's own settings and writes the configuration files anew, so a fault
// differs from the passing set-up only in what change() touches.
void rewriteConfigs(Deployment& d, const std::function<void(ServerSettings&)>& change) {
  ServerSettings s = d.settings();
  change(s);
  WechatServer::writeConfigs(d.dir, s, d.serverPort);
}

// Some faults take a second check down with them. Without a token the callback addresses cannot be
// fetched, so the token faults list both, and a missing CRM file also fails the CRM credentials.
// The lambda at the end turns the names into test names, so they must be unique and hold no spaces
// or dashes.
INSTANTIATE_TEST_SUITE_P(
    SetupCheck, SetupCheckFault,
    testing::Values(
        Fault{"ShortAesKey",
              [](Deployment& d) {
                // Takes one character off the 43 of a valid key, which gives the 42 in the
                // expected message.
                rewriteConfigs(d, [](ServerSettings& s) { s.account.aesKey.pop_back(); });
              },
              {"AES key"},
              {"42 characters, not 43"}},
        Fault{"CallerAddressRefused",
              [](Deployment& d) { d.mockBehaviour(R"({"token":"ip_refused"})"); },
              {"app id and secret", "callback addresses"},
              {"40164", "refuses calls from 127.0.0.1", "add 127.0.0.1 to the IP allow-list"}},
        Fault{"UnknownAppId",
              [](Deployment& d) { d.mockBehaviour(R"({"token":"error"})"); },
              {"app id and secret", "callback addresses"},
              {"40013", "Appid"}},
        Fault{"WrongAppSecret",
              [](Deployment& d) { d.mockBehaviour(R"({"token":"bad_secret"})"); },
              {"app id and secret", "callback addresses"},
              {"40125", "AppSecret"}},
        Fault{"PlatformUnreachable",
              [](Deployment& d) {
                rewriteConfigs(d, [](ServerSettings& s) {
                  // A port that was just found free has no listener, so the connection gets no
                  // answer. The expected text stops after the colon because the number changes
                  // from run to run.
                  s.platformAPIBase = "http://127.0.0.1:" + std::to_string(freePort());
                });
              },
              {"app id and secret", "callback addresses"},
              {"no answer from 127.0.0.1:", "PlatformAPIBase"}},
        Fault{"WrongCRMCredentials",
              [](Deployment& d) {
                // The file stays well formed, so only the request to the CRM can show the fault,
                // through its 401.
                rewriteConfigs(d, [](ServerSettings& s) { s.crmPass = "FAKE-crm-wrong"; });
              },
              {"CRM credentials"},
              {"401", "UserName and UserPass"}},
        Fault{"NoCRMFile",
              [](Deployment& d) { ::unlink(d.dir.file("crm_config.json").c_str()); },
              {"crm_config.json", "CRM credentials"},
              {"copy config/crm_config.sample.json to crm_config.json"}},
        Fault{"AccountKeyMissing",
              [](Deployment& d) {
                // An empty token is caught on reading the configuration; the app id and secret are
                // untouched, so the platform checks still pass.
                rewriteConfigs(d, [](ServerSettings& s) { s.account.token.clear(); });
              },
              {"server_config.json"},
              {"hidden shared secret token is empty"}},
        Fault{"NoFrontEndDir",
              [](Deployment& d) { ::rmdir(d.frontEndDir().c_str()); },
              {"front-end directory"},
              {"FrontEndDir"}},
        Fault{"NoAttachmentDir",
              [](Deployment& d) { ::rmdir(d.attachmentDir().c_str()); },
              {"attachment directory"},
              {"does not exist"}},
        Fault{"ListenAddressTaken", [](Deployment&) {}, {"listen address"}, {"in use"}, true},
        Fault{"AdminListenAddressTaken",
              [](Deployment& d) {
                rewriteConfigs(d, [&d](ServerSettings& s) {
                  // The mock is already listening on this port, so no extra socket has to be held
                  // as for the listen address.
                  s.adminListen = "127.0.0.1:" + std::to_string(d.mockPort);
                });
              },
              {"admin listen address"},
              {"in use", "choose another AdminListen"}},
        Fault{"AdminListenAddressUnparsable",
              [](Deployment& d) {
                // An address without a port. It must be reported as a value to correct, not as an
                // address in use.
                rewriteConfigs(d, [](ServerSettings& s) { s.adminListen = "127.0.0.1"; });
              },
              {"admin listen address"},
              {"\"127.0.0.1\"", "correct AdminListen in deploy_config.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
