// Resource limits end to end: the built server at its descriptor limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "deployment.hpp"

namespace {

using namespace testsupport;

// Connections to the server complete in its listen queue even while it cannot take them.
TEST(LimitsE2E, AtTheDescriptorLimitFailedAcceptsAreLoggedAndServingResumesWhenOneFrees) {
  DeploymentOptions options;
  options.startServer = false;
  Deployment d(options);
  constexpr int kLimit = 256;
  Process server("server", "/usr/bin/prlimit",
                 {"--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                  builtBinary("src/frame/wechat-server")},
                 d.dir.path());
  ASSERT_TRUE(waitForPort(d.serverPort)) << server.stderrText();

  // More connections than the server has descriptors: it takes what it can, the rest wait.
  std::vector<int> held;
  for (int i = 0; i < kLimit + 16; ++i) {
    int fd = connectLoopback(d.serverPort);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  const std::string full =
      "cannot accept connections: too many open files (the process's descriptor limit); "
      "retrying every 50 ms";
  ASSERT_TRUE(waitUntil([&] { return server.stderrText().find(full) != std::string::npos; }))
      << server.stderrText();

  for (int fd : held) ::close(fd);
  auto r = httpGet(d.serverURL("/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt"));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "Tz8Wn3Qy5Rv1Hd7K");

  const std::regex again(R"(accepting connections again \((\d+) accepts failed in all\))");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(waitUntil([&] {
    log = server.stderrText();
    return std::regex_search(log, m, again);
  })) << log;
  // A retry every 50 ms and a report at most every 5 s: one line per 100 failures at most.
  const unsigned long failed = std::stoul(m[1].str());
  std::size_t lines = 0;
  for (std::size_t pos = log.find("cannot accept connections"); pos != std::string::npos;
       pos = log.find("cannot accept connections", pos + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1 + failed / 100) << log;
}

}  // namespace
