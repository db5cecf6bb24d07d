#pragma once
// A real redis-server for tests: on a free loopback port, with its own data directory (inside
// the test's temporary directory) and no persistence. Header-only, like the server fixture.
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>

#include "support.hpp"

namespace testsupport {

class RedisServer {
 public:
  // `password`: required by the server when not empty (requirepass).
  explicit RedisServer(const TempDir& dir, std::string password = "")
      : dir_(dir.file("redis")), port_(freePort()), password_(std::move(password)) {
    start();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool up() const { return up_; }

  // Kills the server (its data is lost: nothing is persisted).
  void stop() {
    if (process_) {
      process_->kill(SIGKILL);
      process_->waitExit();
      process_.reset();
    }
    up_ = false;
  }
  // Stops the server's process without ending it (it answers nothing), and lets it go on.
  void pause() {
    if (process_) process_->kill(SIGSTOP);
  }
  void resume() {
    if (process_) process_->kill(SIGCONT);
  }
  // Starts it again on the same port.
  void start() {
    ::mkdir(dir_.c_str(), 0700);  // already there on a restart
    std::vector<std::string> args = {
        "--port", std::to_string(port_), "--bind", "127.0.0.1",   "--dir", dir_, "--save",
        "",       "--appendonly",        "no",     "--daemonize", "no"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    process_ = std::make_unique<Process>("redis", "/usr/bin/redis-server", args, dir_);
    up_ = waitForPort(port_);
  }

 private:
  std::string dir_;
  int port_;
  std::string password_;
  std::unique_ptr<Process> process_;
  bool up_ = false;
};

}  // namespace testsupport
