// The install rules, as the Debian package uses them: "cmake --install" of this build with the
// prefix /usr into a temporary DESTDIR gives exactly the expected files, with their modes, and a
// service unit whose ExecStart, user and directories match what is installed beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Every file and directory below `root`, as "/path" -> permission bits.
std::map<std::string, unsigned> tree(const std::string& root) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    out[e.path().string().substr(root.size())] = st.st_mode & 07777;
  }
  return out;
}

// The value of `key` in a unit file ("Key=value" lines); every occurrence, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < unit.size()) {
    auto end = unit.find('\n', pos);
    if (end == std::string::npos) end = unit.size();
    std::string line = unit.substr(pos, end - pos);
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
    pos = end + 1;
  }
  return out;
}

class Installed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dest_ = new TempDir;
    Process install("install", WXS_CMAKE_COMMAND, {"--install", WXS_BINARY_DIR, "--prefix", "/usr"},
                    dest_->path(), {{"DESTDIR", dest_->file("root")}});
    status_ = install.waitExit(std::chrono::seconds(120));
    log_ = install.stdoutText() + install.stderrText();
  }
  static void TearDownTestSuite() { delete dest_; }
  static std::string root() { return dest_->file("root"); }

  static TempDir* dest_;
  static int status_;
  static std::string log_;
};
TempDir* Installed::dest_ = nullptr;
int Installed::status_ = -1;
std::string Installed::log_;

TEST_F(Installed, GivesExactlyTheseFilesWithTheseModes) {
  ASSERT_EQ(status_, 0) << log_;
  const std::map<std::string, unsigned> files = {
      {"/usr/sbin/wechat-server", 0755},
      {"/usr/libexec/wechat-server/wxsim", 0755},
      {"/usr/libexec/wechat-server/mock-platform", 0755},
      {"/usr/lib/systemd/system/wechat-server.service", 0644},
      {"/usr/lib/systemd/system/wechat-server.socket", 0644},
      {"/usr/lib/systemd/system/wechat-server-admin.socket", 0644},
      {"/usr/lib/sysusers.d/wechat-server.conf", 0644},
      {"/usr/lib/tmpfiles.d/wechat-server.conf", 0644},
      {"/etc/logrotate.d/wechat-server", 0644},
      {"/etc/wechat-server", 0750},
      {"/etc/wechat-server/server_config.json", 0640},
      {"/etc/wechat-server/crm_config.json", 0640},
      {"/etc/wechat-server/deploy_config.json", 0640},
      {"/usr/share/doc/wechat-server/README.md", 0644},
      {"/usr/share/doc/wechat-server/CHANGELOG.md", 0644},
      {"/usr/share/doc/wechat-server/examples/server_config.sample.json", 0644},
      {"/usr/share/doc/wechat-server/examples/crm_config.sample.json", 0644},
      {"/usr/share/doc/wechat-server/examples/deploy_config.sample.json", 0644},
      {"/usr/share/doc/wechat-server/examples/nginx-two-instances.conf", 0644},
      {"/usr/share/doc/wechat-server/examples/wechat-server.rules.yml", 0644},
      {"/usr/share/doc/wechat-server/examples/wechat-server.json", 0644},
  };
  std::map<std::string, unsigned> regular;
  for (const auto& [path, mode] : tree(root())) {
    if (!fs::is_directory(root() + path) || path == "/etc/wechat-server") regular[path] = mode;
  }
  EXPECT_EQ(regular, files);
  // The configuration starts as the samples.
  for (const char* name : {"server_config", "crm_config", "deploy_config"}) {
    EXPECT_EQ(readFile(root() + "/etc/wechat-server/" + name + ".json"),
              readFile(std::string(WXS_SOURCE_DIR) + "/config/" + name + ".sample.json"))
        << name;
  }
}

TEST_F(Installed, TheUnitStartsTheInstalledServerOnTheInstalledConfiguration) {
  ASSERT_EQ(status_, 0) << log_;
  std::string unit = readFile(root() + "/usr/lib/systemd/system/wechat-server.service");
  ASSERT_EQ(unitValues(unit, "ExecStart"),
            std::vector<std::string>{"/usr/sbin/wechat-server --config-dir /etc/wechat-server"});
  EXPECT_EQ(::access((root() + "/usr/sbin/wechat-server").c_str(), X_OK), 0);
  EXPECT_EQ(unitValues(unit, "User"), std::vector<std::string>{"wechat"});
  EXPECT_EQ(unitValues(unit, "WorkingDirectory"),
            std::vector<std::string>{"/var/lib/wechat-server"});
  // A start that cannot work ends with status 1: no exit status is taken as a reason to retry.
  EXPECT_TRUE(unitValues(unit, "RestartForceExitStatus").empty());

  std::string sysusers = readFile(root() + "/usr/lib/sysusers.d/wechat-server.conf");
  EXPECT_NE(sysusers.find("\nu wechat - "), std::string::npos) << sysusers;
  std::string tmpfiles = readFile(root() + "/usr/lib/tmpfiles.d/wechat-server.conf");
  for (const char* dir :
       {"/var/lib/wechat-server", "/var/cache/wechat-server", "/var/log/wechat-server"}) {
    EXPECT_NE(tmpfiles.find(std::string("\nd ") + dir + " "), std::string::npos) << dir;
  }
  // The standard-output file is the one logrotate rotates, in place.
  ASSERT_EQ(unitValues(unit, "StandardOutput"),
            std::vector<std::string>{"append:/var/log/wechat-server/server.out"});
  std::string logrotate = readFile(root() + "/etc/logrotate.d/wechat-server");
  EXPECT_NE(logrotate.find("\n/var/log/wechat-server/server.out {"), std::string::npos);
  EXPECT_NE(logrotate.find("\tcopytruncate\n"), std::string::npos);

  // The installed binary runs.
  Process version("version", root() + "/usr/sbin/wechat-server", {"--version"}, dest_->path());
  EXPECT_EQ(version.waitExit(), 0);
  EXPECT_EQ(version.stdoutText().rfind("wechat-server 1.0.0 ", 0), 0u) << version.stdoutText();
}

// systemd's own estimate of what the unit leaves exposed, where systemd-analyze is at hand.
TEST(ServiceUnit, ExposureIsAtMostTwo) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  Process analyze("analyze", "/usr/bin/systemd-analyze",
                  {"security", "--offline=yes", "--threshold=20", "--no-pager",
                   std::string(WXS_SOURCE_DIR) + "/deploy/wechat-server.service"},
                  dir.path());
  EXPECT_EQ(analyze.waitExit(std::chrono::seconds(60)), 0)
      << analyze.stdoutText() << analyze.stderrText();
  EXPECT_NE(analyze.stdoutText().find("Overall exposure level for wechat-server.service: "),
            std::string::npos)
      << analyze.stdoutText() << analyze.stderrText();
}

}  // namespace
