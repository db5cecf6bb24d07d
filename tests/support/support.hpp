#pragma once
// Helpers for end-to-end tests: temporary working directories, child processes (the server, the
// mock platform), free loopback ports and a small HTTP client (the server's own outbound client).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system temporary directory, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // empty when missing
bool fileExists(const std::string& path);

// How many times `part` occurs in `text` (overlapping occurrences counted).
std::size_t countOf(const std::string& text, const std::string& part);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A TCP socket listening on 127.0.0.1:port, as a service manager opens one for socket
// activation: its descriptor, or -1.
int listenLoopback(int port);

// A TCP connection to 127.0.0.1:port, made at once (no retry): its descriptor, or -1.
int connectLoopback(int port);

// Path of a binary built by this project (the build directory is found from the test binary).
std::string builtBinary(const std::string& relativePath);  // e.g. "src/frame/wechat-server"

// A child process with its standard output and error captured in files of the working directory
// ("<name>.stdout", "<name>.stderr"). Killed (SIGKILL) when destroyed if still running.
class Process {
 public:
  // With `listenFd` >= 0 the child gets that listening socket as the service manager passes one
  // (descriptor 3, LISTEN_FDS=1, LISTEN_PID, LISTEN_FDNAMES=`fdName`).
  Process(const std::string& name, const std::string& binary, const std::vector<std::string>& args,
          const std::string& workdir, const std::map<std::string, std::string>& extraEnv = {},
          int listenFd = -1, const std::string& fdName = "public");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits for the process to exit; returns its exit status, or -1 on time-out (still running)
  // and 128 + signal number when killed by a signal.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  void kill(int signal);

 private:
  std::string name_, workdir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

// The first sanitizer report (AddressSanitizer, UBSan, LeakSanitizer) in a process's error
// output, up to 2000 characters of it; "" when there is none.
std::string sanitizerReport(const std::string& errorOutput);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct HttpResponse {
  long status = 0;    // 0 when the request failed
  std::string error;  // transport error text
  // Header lines in order as received (names as sent by the server), for exact checks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, matched without regard to letter case; empty when absent.
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool followRedirects = false;
  long timeoutMs = 30000;
  bool http10 = false;
};

HttpResponse http(const HttpRequest& request);
HttpResponse httpGet(const std::string& url);
HttpResponse httpPost(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers = {});

// Sends raw bytes on a new TCP connection to 127.0.0.1:port and returns everything the server
// sends back until it closes the connection or `timeout` passes.
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
