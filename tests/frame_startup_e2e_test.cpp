// Start-up of the built server: the configuration checks with their log lines and exit
// statuses, and the line and exit status when the listener cannot be opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "wechat_server_fixture.hpp"

namespace {

using namespace testsupport;

// Runs the server binary in a temporary directory that holds chosen configuration files, then
// compares its exit status and its log. The table of BadStart rows feeds one parameterised test,
// which writes the files a row gives, waits for status 1 and compares the log line by line. Two
// separate tests cover a message that must name file and key, and a port that is already in use.
// All of them read standard error through logLines, which checks and removes the time prefix. The
// number of "read ..." lines shows how far start-up got before it stopped.
constexpr const char* kAccount =
    R"({"Token":"tok","EncodingAESKey":"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG",)"
    R"("Appid":"wxappid","AppSecret":"app-secret","AuthTokenSaveTo":"token.json")";
constexpr const char* kCRM = R"({"BaseURL":"http://127.0.0.1:9/","UserName":"u","UserPass":"p"})";

// The log's lines without their time prefix; every line must carry one.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto end = log.find('\n', pos);
    // A last line without a newline still counts; pos then moves past the end and the loop stops.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    // The prefix has the shape "2023/11/14 22:13:20 ": a slash at index 4, a space at index 19,
    // and the message from index 20 on.
    EXPECT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[19], ' ') << line;
    // A line too short for the prefix is kept whole, so that it still shows up in the comparison.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = end + 1;
  }
  return out;
}

struct BadStart {
  // Becomes the last part of the test's name, so it must be unique in the table and consist of
  // characters GoogleTest accepts there, such as letters and digits.
  const char* name;
  // nullopt means that the file is not written at all, which differs from a file with the text
  // "{}": the first gives "Cannot read config", the second a complaint about a value.
  std::optional<std::string> account, crm, deploy;
  std::vector<std::string> lines;  // the whole log; "*" stands for any one line
};

class BadConfiguration : public testing::TestWithParam<BadStart> {};

TEST_P(BadConfiguration, LogsWhyAndExitsWithStatusOne) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.account) writeFile(dir.file("server_config.json"), *c.account);
  if (c.crm) writeFile(dir.file("crm_config.json"), *c.crm);
  if (c.deploy) writeFile(dir.file("deploy_config.json"), *c.deploy);
  // The server gets no arguments and runs in the temporary directory, where it finds the files by
  // their plain names.
  Process server("server", builtBinary("src/frame/wechat-server"), {}, dir.path());
  // Waiting for the exit comes first, so that the log read below is complete.
  EXPECT_EQ(server.waitExit(), 1);
  auto lines = logLines(server.stderrText());
  // Stops the test on a different count, because the loop uses the same index for both lists.
  ASSERT_EQ(lines.size(), c.lines.size()) << server.stderrText();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A "*" row still fixes how many lines there are and where this one stands, though not its
    // text.
    if (c.lines[i] != "*") {
      EXPECT_EQ(lines[i], c.lines[i]) << "line " << i;
    }
  }
  // Everything a failed start has to say goes to standard error.
  EXPECT_EQ(server.stdoutText(), "");
}

// The "\r" belongs to the expected text: logLines cuts at "\n" alone, so a carriage return before
// it stays in the line.
const std::string kReadAccount = "read Wechat API config from server_config.json\r";
const std::string kReadCRM = "read CRM config from crm_config.json\r";
const std::string kQuitAccount = "unable to read server_config.json, program quit";
const std::string kQuitCRM = "unable to read crm_config.json, program quit";
const std::string kQuitDeploy = "unable to read deploy_config.json, program quit";
// kAccount has no closing brace, so it is not valid JSON by itself. That lets a row append another
// member, as AccountIdOfWrongType does with "PublicAccountID", before it closes the object.
const std::string kComplete = std::string(kAccount) + "}";
// The account with another EncodingAESKey.
std::string withKey(const std::string& key) {
  // The key is inserted as it is, without JSON escaping, so it must not contain quotes or
  // backslashes.
  return R"({"Token":"tok","EncodingAESKey":")" + key +
         R"(","Appid":"wxappid","AppSecret":"app-secret","AuthTokenSaveTo":"token.json"})";
}
// 26 letters, 10 digits and 7 capitals make the 43 characters required. In base64 they carry 258
// bits, enough for 32 bytes. The rows derive their bad keys from it: the first 42 characters, one
// more at the end, or the last one replaced by "*".
const std::string kKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
const std::string kCopyAgain =
    "copy it again from Development / Basic configuration / Server configuration";

// The files are handled in the order account, CRM, deployment, and the first bad one ends the
// start. A bad account therefore logs one "read" line, a bad CRM file two. A bad deployment file
// also shows two, since no such line is expected for it. A missing account or CRM file ends with
// advice to copy the sample, while a file with bad content ends with "program quit".
INSTANTIATE_TEST_SUITE_P(
    Startup, BadConfiguration,
    testing::Values(
        BadStart{"NoAccountFile",
                 std::nullopt,
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "Cannot read config from server_config.json",
                  "copy config/server_config.sample.json to server_config.json and fill in the "
                  "account's values"}},
        BadStart{"EmptyAccountObject",
                 "{}",
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "AppSecret not available", kQuitAccount}},
        BadStart{"AccountNotJson",
                 "not JSON at all",
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "AppSecret not available", kQuitAccount}},
        BadStart{"OnlyTokenMissing",
                 R"({"EncodingAESKey":"k","Appid":"a","AppSecret":"s","AuthTokenSaveTo":"t"})",
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "hidden shared secret token is empty", kQuitAccount}},
        BadStart{"AccountIdOfWrongType",
                 std::string(kAccount) + R"(,"PublicAccountID":7})",
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "*", kQuitAccount}},
        // The key is checked with the account file, before the CRM file is read.
        BadStart{"AesKeyOneShort",
                 withKey(kKey.substr(0, 42)),
                 kCRM,
                 std::nullopt,
                 {kReadAccount, "EncodingAESKey has 42 characters, not 43: " + kCopyAgain,
                  kQuitAccount}},
        BadStart{"AesKeyOneLong",
                 withKey(kKey + "H"),
                 std::nullopt,
                 std::nullopt,
                 {kReadAccount, "EncodingAESKey has 44 characters, not 43: " + kCopyAgain,
                  kQuitAccount}},
        BadStart{"AesKeyNotBase64",
                 withKey(kKey.substr(0, 42) + "*"),
                 kCRM,
                 std::nullopt,
                 {kReadAccount,
                  "EncodingAESKey does not decode to 32 bytes (only letters, digits, \"+\" and "
                  "\"/\" belong in it): " +
                      kCopyAgain,
                  kQuitAccount}},
        BadStart{"NoCRMFile",
                 kComplete,
                 std::nullopt,
                 std::nullopt,
                 {kReadAccount, kReadCRM, "Cannot read config from crm_config.json",
                  "copy config/crm_config.sample.json to crm_config.json and fill in the CRM's "
                  "values"}},
        BadStart{"CRMWithoutPassword",
                 kComplete,
                 R"({"BaseURL":"http://crm/","UserName":"u"})",
                 std::nullopt,
                 {kReadAccount, kReadCRM, "CRM UserPass not available not available", kQuitCRM}},
        BadStart{"DeployNotJson", kComplete, kCRM, "{", {kReadAccount, kReadCRM, "*", kQuitDeploy}},
        BadStart{"DeployListenOfWrongType",
                 kComplete,
                 kCRM,
                 R"({"Listen":65500})",
                 {kReadAccount, kReadCRM, "*", kQuitDeploy}},
        BadStart{"DeployListenWithoutPort",
                 kComplete,
                 kCRM,
                 R"({"Listen":"127.0.0.1"})",
                 {kReadAccount, kReadCRM, "*", kQuitDeploy}},
        BadStart{"DeployRelativeFrontEnd",
                 kComplete,
                 kCRM,
                 R"({"FrontEndDir":"www/"})",
                 {kReadAccount, kReadCRM, "*", kQuitDeploy}},
        BadStart{"DeployEmptyFrontEnd",
                 kComplete,
                 kCRM,
                 R"({"FrontEndDir":""})",
                 {kReadAccount, kReadCRM, "*", kQuitDeploy}},
        BadStart{"DeployEmptyAttachmentDir",
                 kComplete,
                 kCRM,
                 R"({"CRMAttachmentDir":""})",
                 {kReadAccount, kReadCRM, "*", kQuitDeploy}}),
    [](const auto& info) { return std::string(info.param.name); });

// The bad line names the file and the key.
TEST(Startup, ABadDeploymentValueNamesTheFileAndTheKey) {
  TempDir dir;
  writeFile(dir.file("server_config.json"), kComplete);
  writeFile(dir.file("crm_config.json"), kCRM);
  // An array stands where the key is given, while the other two files are complete, so that
  // start-up gets as far as this file.
  writeFile(dir.file("deploy_config.json"), R"({"FrontEndOrigin":["x"]})");
  Process server("server", builtBinary("src/frame/wechat-server"), {}, dir.path());
  EXPECT_EQ(server.waitExit(), 1);
  auto lines = logLines(server.stderrText());
  // Two "read" lines, the message and the closing line; the message is therefore at index 2.
  ASSERT_EQ(lines.size(), 4u) << server.stderrText();
  EXPECT_TRUE(lines[2].starts_with("deploy_config.json")) << lines[2];
  EXPECT_NE(lines[2].find("FrontEndOrigin"), std::string::npos) << lines[2];
}

// The listener cannot be opened: the address and the system's reason, then exit status 1.
TEST(Startup, ExitsWithStatusOneAndSaysWhyWhenThePortIsTaken) {
  // This socket occupies the port and must stay open until the server has exited, or the server
  // could open its listener.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // below tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads the size of the buffer from here and writes back the length of the address.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is stored in network byte order and has to be converted before it is put into text.
  int port = ntohs(addr.sin_port);

  TempDir dir;
  MockServices mock(dir, "u", "p");
  writeFile(dir.file("server_config.json"), kComplete);
  writeFile(dir.file("crm_config.json"), kCRM);
  std::string listen = "127.0.0.1:" + std::to_string(port);
  // The configuration has to be valid up to the listener, or an earlier check would end the start
  // with the same status 1. FrontEndDir is the absolute path of the temporary directory, as a
  // relative one is refused. The platform address leads to the local mock.
  writeFile(dir.file("deploy_config.json"), R"({"Listen":")" + listen + R"(","PlatformAPIBase":")" +
                                                mock.origin() + R"(","FrontEndDir":")" +
                                                dir.path() + R"(","AdminListen":""})");
  Process server("server", builtBinary("src/frame/wechat-server"), {}, dir.path());
  EXPECT_EQ(server.waitExit(), 1) << server.stderrText();
  auto lines = logLines(server.stderrText());
  // back() on an empty vector is undefined, so an empty log ends the test here.
  ASSERT_FALSE(lines.empty());
  // The last line alone is compared, which leaves room for other messages before the listener is
  // opened.
  EXPECT_EQ(lines.back(), "listen address: \"" + listen +
                              "\": Address already in use: another process listens there (the "
                              "server itself? \"ss -ltnp\" names it); stop it or choose another "
                              "Listen");
  ::close(holder);
}

}  // namespace
