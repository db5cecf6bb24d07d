#pragma once
// The server under test with the mock of the outside services, in a fresh working directory, and
// the GoogleTest suite fixture that keeps one of them for a whole suite. Header-only, like the
// server fixture it builds on.
//
//   class StaticE2E : public testsupport::ServerSuite<StaticE2E> {
//    public:
//     static testsupport::ServerWithMockOptions options();  // optional: the default set-up
//   };
//   TEST_F(StaticE2E, ...) { httpGet(server_->url("/")); }
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support.hpp"
#include "wechat_server_fixture.hpp"

namespace testsupport {

struct ServerWithMockOptions {
  // The CRM account, known to both the mock and the server.
  std::string crmUser = "crm-user";
  std::string crmPass = "crm-pass-S3cret";
  // Files of the front-end directory by their path inside it (directories are made as needed).
  std::map<std::string, std::string> frontEndFiles;
  // Modification time (seconds since the epoch) of every file of frontEndFiles; unset: as written.
  std::optional<std::time_t> frontEndFileTime;
  // Last changes before the server starts, to its settings and its working directory; the
  // settings already name the mock and the directories "www" (FrontEndDir) and "attachments"
  // (CRMAttachmentDir) of the working directory, both made.
  std::function<void(const TempDir& work, const MockServices& mock, ServerSettings& settings)>
      adjust;
};

// A working directory, the mock started in it and the server started with settings that use the
// mock as its platform, map service and CRM. Everything stops and is removed on destruction.
class ServerWithMock {
 public:
  explicit ServerWithMock(const ServerWithMockOptions& options = {})
      : mock(work, options.crmUser, options.crmPass),
        settings(prepare(options)),
        server(work, settings) {}

  // The sanitizer's reports in the server's and the mock's error output (sanitizer builds
  // only); "" when there are none.
  std::string sanitizerFindings() const {
    return server.sanitizerFindings() + sanitizerReport(mock.process().stderrText());
  }

  TempDir work;
  MockServices mock;
  ServerSettings settings;  // those the server was started with
  WechatServer server;

 private:
  ServerSettings prepare(const ServerWithMockOptions& options) const {
    namespace fs = std::filesystem;
    ServerSettings s = ServerSettings::usingMock(mock, work.file("attachments"), work.file("www"));
    s.crmUser = options.crmUser;
    s.crmPass = options.crmPass;
    fs::create_directory(s.frontEndDir);
    fs::create_directory(s.attachmentDir);
    for (const auto& [name, content] : options.frontEndFiles) {
      const std::string path = s.frontEndDir + "/" + name;
      fs::create_directories(fs::path(path).parent_path());
      writeFile(path, content);
      if (options.frontEndFileTime) {
        const timespec times[2] = {{*options.frontEndFileTime, 0}, {*options.frontEndFileTime, 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
          throw std::runtime_error("cannot set the modification time of " + path);
        }
      }
    }
    if (options.adjust) options.adjust(work, mock, s);
    return s;
  }
};

// The fixture of a suite whose tests share one ServerWithMock, started before the suite's first
// test and stopped after its last: for suites whose tests leave nothing behind that another test
// would see. `Suite` is the deriving fixture; a public static `options()` of it chooses the set-up.
// Each test first checks that the server is up; after the suite, that neither the server nor the
// mock reported a sanitizer finding.
template <class Suite>
class ServerSuite : public ::testing::Test {
 public:
  static ServerWithMockOptions options() { return {}; }

 protected:
  static void SetUpTestSuite() {
    running_ = std::make_unique<ServerWithMock>(Suite::options());
    server_ = &running_->server;
  }
  static void TearDownTestSuite() {
    if (running_) {
      EXPECT_EQ(running_->sanitizerFindings(), "");
    }
    server_ = nullptr;
    running_.reset();
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the suite's server could not be set up";
    ASSERT_TRUE(server_->up()) << server_->log();
  }

  static inline std::unique_ptr<ServerWithMock> running_;
  static inline WechatServer* server_ = nullptr;  // running_->server
};

}  // namespace testsupport
