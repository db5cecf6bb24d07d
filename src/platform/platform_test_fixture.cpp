/*
 * Runs one mock platform process per test suite and gives each test its own directory, settings
 * and captured output. SetUpTestSuite starts the mock and learns its port; SetUp resets it, points
 * the settings at it and collects output in log_ and printed_ under outMutex_. Tests then steer
 * and query the mock through its /_mock/ paths. TearDown removes the process-wide hooks and fails
 * a test whose output holds an issued token or the app secret. The free helpers run coroutines to
 * their end so that tests can be written as plain calls.
 */
#include "platform/platform_test_fixture.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/run_awaitable.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "httpclient/http_client.hpp"
#include "platform/access_token.hpp"
#include "platform/kf.hpp"
#include "platform/settings.hpp"

namespace platform::testing {

// Returns the first match, ignoring case. An absent header and an empty one both give "", so use
// hasHeader to tell them apart.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Compares the exact spelling, unlike header(), so a test can check how the name was written in
// the request.
bool SeenRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

void PlatformTest::SetUpTestSuite() {
  mockDir_ = std::make_unique<testsupport::TempDir>();
  // Port 0 lets the system pick a free port, which the mock reports in its first output line.
  mock_ = std::make_unique<testsupport::Process>(
      "mock", testsupport::builtBinary("tools/mock-platform/mock-platform"),
      std::vector<std::string>{"--port", "0", "--crm-user", "crmuser", "--crm-pass", "crmpass",
                               "--exit-with-parent"},
      mockDir_->path());
  const std::string prefix = "mock-platform listening on 127.0.0.1:";
  // Waits for the newline, not just for some output: a line read halfway could cut the port number
  // short.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::string out = mock_->stdoutText();
    return out.find('\n') != std::string::npos;
  })) << mock_->stderrText();
  std::string first = mock_->stdoutText();
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  // stoi stops at the first character that is not a digit, so "41873" followed by a newline gives
  // 41873.
  port_ = std::stoi(first.substr(prefix.size()));
}

void PlatformTest::TearDownTestSuite() {
  // The process goes before the directory it was given.
  mock_.reset();
  mockDir_.reset();
}

void PlatformTest::SetUp() {
  // A zero port means the mock did not start, so stop before calling it.
  ASSERT_NE(port_, 0);
  ASSERT_EQ(testsupport::httpPost(mockBase() + "/_mock/reset", "").status, 200);
  // tmpDir() becomes TMPDIR below, so files created under TMPDIR land where tmpFiles() lists them.
  dir_ = std::make_unique<testsupport::TempDir>();
  ::mkdir(tmpDir().c_str(), 0700);
  ::setenv("TMPDIR", tmpDir().c_str(), 1);
  platform::Settings s;
  s.apiBase = mockBase();
  s.tokenSource = "token";
  s.appid = kAppid;
  s.appSecret = kSecret;
  s.tokenFile = tokenPath();
  platform::configure(s);
  platform::resetAccessTokenStateForTest();
  // Each log text becomes one entry without its time stamp, so tests can compare whole lines;
  // other output is joined into one string. The prefix is 10 characters of date, a space, 8 of
  // time and a space, 20 in all. A shorter text is kept whole, as substr past the end would throw.
  base::setOutputSinkForTest([this](base::Stream stream, std::string_view text) {
    std::lock_guard lock(outMutex_);
    if (stream == base::Stream::log) {
      // "YYYY/MM/DD HH:MM:SS " prefix
      log_.emplace_back(text.size() >= 20 ? text.substr(20) : text);
    } else {
      printed_.append(text);
    }
  });
}

void PlatformTest::TearDown() {
  // Flush while the sink is still installed, so pending output is part of the check below. The
  // sink holds a pointer to this fixture and must be gone before the fixture is.
  base::flushOutput();
  base::setOutputSinkForTest(nullptr);
  base::setClockForTest(std::nullopt);
  httpclient::setDefaultTimeoutForTest(std::nullopt);
  ::unsetenv("TMPDIR");
  // The mock still lists the tokens issued since its last reset, as the next reset comes with the
  // next SetUp.
  std::vector<std::string> secrets = issuedTokens();
  secrets.emplace_back(kSecret);
  std::string all = printed_;
  for (const auto& line : log_) all += line;
  for (const auto& s : secrets) {
    EXPECT_EQ(all.find(s), std::string::npos) << "output holds a secret: " << s;
  }
  EXPECT_EQ(all.find("secret="), std::string::npos);
  dir_.reset();
}

// Returns once the coroutine has finished, so its requests and log lines can be checked right
// after the call.
void sendText(const std::string& user, const std::string& text) {
  base::runAwaitable(kfSendTxtAsync(user, text));
}

TextResult postJSONNow(const std::string& body, const std::string& url) {
  return base::runAwaitable(postJSONAsync(body, url));
}

TextResult httpRawNow(const std::string& method, const std::string& url, const std::string& body,
                      const std::optional<HeaderMap>& headers) {
  return base::runAwaitable(httpRawAsync(method, url, body, headers));
}

// Changes a copy of the current settings, so fields the callback leaves alone keep their values.
void changeSettings(const std::function<void(Settings&)>& change) {
  Settings s = settings();
  change(s);
  configure(s);
}

std::string PlatformTest::mockBase() { return "http://127.0.0.1:" + std::to_string(port_); }

// ASSERT_EQ leaves only this helper: a refused setting marks the test as failed, but the calling
// test runs on.
void PlatformTest::behaviour(const std::string& json) {
  auto reply = testsupport::httpPost(mockBase() + "/_mock/behaviour", json);
  ASSERT_EQ(reply.status, 200) << reply.body;
}

// Lists what the mock has recorded since its last reset. Queries to /_mock/requests are not
// recorded, so reading the list does not change the counts.
std::vector<SeenRequest> PlatformTest::requests() {
  std::vector<SeenRequest> out;
  auto reply = testsupport::httpGet(mockBase() + "/_mock/requests");
  EXPECT_EQ(reply.status, 200);
  std::string err;
  auto v = base::parseJson(reply.body, err);
  if (!v || !v->is_array()) {
    // Without this failure an unreadable reply would look like an empty list and satisfy tests
    // that expect no requests.
    ADD_FAILURE() << "bad /_mock/requests reply: " << reply.body;
    return out;
  }
  for (const auto& item : v->as_array()) {
    const auto& o = item.as_object();
    SeenRequest r;
    r.method = o.at("method").as_string();
    r.target = o.at("target").as_string();
    for (const auto& h : o.at("headers").as_object()) {
      r.headers.emplace_back(std::string(h.key()), std::string(h.value().as_string()));
    }
    r.body = o.at("body").as_string();
    // When present, the encoded form replaces the text body, so r.body holds the decoded bytes.
    if (const auto* b64 = o.if_contains("body_base64")) {
      r.body = base::decodeBase64Partial(b64->as_string());
    }
    r.connection = o.at("connection").to_number<std::int64_t>();
    out.push_back(std::move(r));
  }
  return out;
}

// Matches path(), which leaves out the query, so the token in a target plays no part; the recorded
// order is kept.
std::vector<SeenRequest> PlatformTest::requestsTo(const std::string& path) {
  std::vector<SeenRequest> out;
  for (auto& r : requests()) {
    if (r.path() == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> PlatformTest::issuedTokens() {
  std::vector<std::string> out;
  auto reply = testsupport::httpGet(mockBase() + "/_mock/tokens");
  std::string err;
  if (auto v = base::parseJson(reply.body, err); v && v->is_array()) {
    for (const auto& t : v->as_array()) out.emplace_back(t.as_string());
  }
  return out;
}

// Flushes before taking the lock, because the sink locks the same mutex and flushing under it
// could deadlock. Returns a copy, so callers may edit it.
std::vector<std::string> PlatformTest::logLines() {
  base::flushOutput();
  std::lock_guard lock(outMutex_);
  return log_;
}

std::string PlatformTest::printed() {
  base::flushOutput();
  std::lock_guard lock(outMutex_);
  return printed_;
}

// The line must match in full, its closing newline included but without the time stamp, which the
// sink has cut off.
bool PlatformTest::logged(const std::string& exactLine) {
  for (const auto& line : logLines()) {
    if (line == exactLine) return true;
  }
  return false;
}

bool PlatformTest::loggedContaining(const std::string& part) {
  for (const auto& line : logLines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Names come in the order readdir gives them, which is not sorted. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> PlatformTest::tmpFiles() const {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(tmpDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace platform::testing
