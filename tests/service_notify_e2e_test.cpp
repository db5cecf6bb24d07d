// The server under a service manager: with NOTIFY_SOCKET set it sends READY=1 once its port is
// open, and WATCHDOG=1 over and over when WATCHDOG_USEC asks for a watchdog. The test plays the
// manager with a datagram socket of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>

#include "deployment.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// The service manager's end: a unix datagram socket bound at `path`.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next message, waiting for it at most `timeout`; "" when none came.
  std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// True when a TCP connection to 127.0.0.1:port is accepted right now (no retry).
bool acceptsNow(int port) {
  int fd = testsupport::connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

bool hasLine(const std::string& message, const std::string& line) {
  return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

struct ManagedServer {
  DeploymentOptions options() {
    DeploymentOptions o;
    o.startServer = false;
    return o;
  }
  Deployment d{options()};
  NotifySocket manager{d.dir.file("notify.sock")};
};

TEST(ServiceNotify, SendsReadyOnceThePortIsOpen) {
  ManagedServer m;
  ASSERT_TRUE(m.manager.bound());
  Process server("server", builtBinary("src/frame/wechat-server"), {}, m.d.dir.path(),
                 {{"NOTIFY_SOCKET", m.d.dir.file("notify.sock")}});
  std::string message = m.manager.next();
  EXPECT_TRUE(hasLine(message, "READY=1")) << message << server.stderrText();
  // Ready means ready: the port takes connections at the moment the message arrives, and the
  // server answers on it.
  EXPECT_TRUE(acceptsNow(m.d.serverPort));
  EXPECT_EQ(httpGet(m.d.serverURL("/MP_verify_Tz8Wn3Qy5Rv1Hd7K.txt")).status, 200);
  EXPECT_TRUE(server.running());
  server.kill(SIGTERM);
  server.waitExit();
  EXPECT_EQ(sanitizerReport(server.stderrText()), "");
}

TEST(ServiceNotify, FeedsTheWatchdogWhenAskedFor) {
  ManagedServer m;
  ASSERT_TRUE(m.manager.bound());
  Process server("server", builtBinary("src/frame/wechat-server"), {}, m.d.dir.path(),
                 {{"NOTIFY_SOCKET", m.d.dir.file("notify.sock")}, {"WATCHDOG_USEC", "200000"}});
  // READY=1 first or after the first WATCHDOG=1 (the timer starts with the listener); then the
  // watchdog keeps coming.
  int ready = 0;
  int watchdog = 0;
  for (int i = 0; i < 6; ++i) {
    std::string message = m.manager.next();
    ASSERT_FALSE(message.empty()) << "no message " << i << "\n" << server.stderrText();
    if (hasLine(message, "READY=1")) ++ready;
    if (hasLine(message, "WATCHDOG=1")) ++watchdog;
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(watchdog, 5);
  server.kill(SIGTERM);
  server.waitExit();
  EXPECT_EQ(sanitizerReport(server.stderrText()), "");
}

TEST(ServiceNotify, TellsOfAReloadAndOfAStop) {
  ManagedServer m;
  ASSERT_TRUE(m.manager.bound());
  Process server("server", builtBinary("src/frame/wechat-server"), {}, m.d.dir.path(),
                 {{"NOTIFY_SOCKET", m.d.dir.file("notify.sock")}});
  ASSERT_TRUE(hasLine(m.manager.next(), "READY=1")) << server.stderrText();
  server.kill(SIGHUP);
  EXPECT_TRUE(hasLine(m.manager.next(), "RELOADING=1"));
  EXPECT_TRUE(hasLine(m.manager.next(), "READY=1")) << "the reload is done";
  server.kill(SIGTERM);
  EXPECT_TRUE(hasLine(m.manager.next(), "STOPPING=1"));
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_EQ(sanitizerReport(server.stderrText()), "");
}

}  // namespace
