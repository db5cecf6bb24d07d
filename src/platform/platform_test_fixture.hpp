// Test fixture for the platform client: one mock-platform process per test binary (started on a
// free port), reset before each test; the account settings point at it (token source "token"),
// the process's token state is forgotten, the token file and TMPDIR live in a fresh directory
// per test, and every log line and print is captured. After
// each test it checks that no captured line holds the application secret or an issued token.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings.hpp"
#include "platform/upload.hpp"
#include "support.hpp"

namespace platform::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded from body_base64 when the mock sent it
  std::int64_t connection = 0;
  std::string header(const std::string& name) const;  // "" when absent
  bool hasHeader(const std::string& name) const;      // exact name, case as sent
  std::string path() const { return target.substr(0, target.find('?')); }
};

// The asynchronous sends run to their end on the calling thread.
void sendText(const std::string& user, const std::string& text);
TextResult postJSONNow(const std::string& body, const std::string& url);
TextResult httpRawNow(const std::string& method, const std::string& url, const std::string& body,
                      const std::optional<HeaderMap>& headers);

// Changes the platform settings in force (a copy changed by `change`, then configured).
void changeSettings(const std::function<void(Settings&)>& change);

class PlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static std::string mockBase();  // "http://127.0.0.1:PORT"
  static int mockPort() { return port_; }
  void behaviour(const std::string& json);
  std::vector<SeenRequest> requests();
  std::vector<SeenRequest> requestsTo(const std::string& path);
  std::vector<std::string> issuedTokens();

  std::vector<std::string> logLines();  // each with its time prefix removed
  std::string printed();
  bool logged(const std::string& exactLine);
  bool loggedContaining(const std::string& part);

  std::string tokenPath() const { return dir_->file("token.json"); }
  std::string tmpDir() const { return dir_->path() + "/tmp"; }
  std::vector<std::string> tmpFiles() const;  // names in tmpDir()

  static constexpr const char* kSecret = "S3cretAppSecretValue_9f8e7d";
  static constexpr const char* kAppid = "wxmockappid0001";

 private:
  static inline std::unique_ptr<testsupport::TempDir> mockDir_;
  static inline std::unique_ptr<testsupport::Process> mock_;
  static inline int port_ = 0;
  std::unique_ptr<testsupport::TempDir> dir_;
  std::mutex outMutex_;  // guards the captured output below
  std::vector<std::string> log_;
  std::string printed_;
};

}  // namespace platform::testing
