/*
 * Gives end-to-end tests their building blocks: scratch directories, loopback sockets, child
 * processes and HTTP or raw TCP exchanges. Waiting rests on one polling loop, waitUntil(), which
 * waitForPort() and Process::waitExit() call with their own conditions. A Process writes its
 * output to files in its working directory, and the text getters read those files afresh on each
 * call, so output can be examined while the child still runs. Set-up failures mostly throw, while
 * the socket helpers and HTTP calls report failure in their return value.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/run_awaitable.hpp"
#include "httpclient/http_client.hpp"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "wxs-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also leaves the stream in a failed state, so this one check covers both opening
  // and writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return ::lstat(path.c_str(), &st) == 0;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each match: "aa" in "aaa" is found at 0 and 1 and gives
  // 2. An empty part matches at every position and at the end, so "ab" gives 3.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Ports are drawn below Linux's default ephemeral range (32768-60999), from which the kernel
// picks for a bind to port 0 (the mock platform's) and for outgoing connections: a port handed
// out here and bound a moment later is then not taken meanwhile by another test running at once.
int freePort() {
  // Seeding from random_device lets test processes running at once draw different sequences of
  // ports.
  thread_local std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int tries = 0; tries < 1000; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int port = pick(draw);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Binding is the test for a free port. The socket is closed before the number is returned, so
    // the caller can bind it.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port found");
}

std::string builtBinary(const std::string& relativePath) {
  // Test binaries live in <build>/src/... or <build>/tests/...; walk up to the directory holding
  // CMakeCache.txt.
  std::filesystem::path dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  // The nearest ancestor with the marker wins. From <build>/tests/support the loop tries that
  // directory, then <build>/tests, then <build>, and gives up on reaching the root.
  while (!dir.empty() && dir != dir.root_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt")) return (dir / relativePath).string();
    dir = dir.parent_path();
  }
  throw std::runtime_error("build directory not found");
}

Process::Process(const std::string& name, const std::string& binary,
                 const std::vector<std::string>& args, const std::string& workdir,
                 const std::map<std::string, std::string>& extraEnv, int listenFd,
                 const std::string& fdName)
    : name_(name), workdir_(workdir) {
  // The child opens these paths after its chdir, while the parent reads the same files from its
  // own directory, so workdir needs to be absolute.
  std::string out = workdir + "/" + name + ".stdout";
  std::string err = workdir + "/" + name + ".stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit skips the exit handlers and stream buffers inherited from the test process. Status 127
    // is also what waitExit() returns when the binary cannot be executed.
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const auto& [k, v] : extraEnv) ::setenv(k.c_str(), v.c_str(), 1);
    // dup2 gives a copy without the close-on-exec flag, so descriptor 3 survives execv. When the
    // socket already is 3, dup2 would change nothing, so the flag is cleared by hand. The process
    // id is taken in the child and stays the same across execv, which makes LISTEN_PID match.
    if (listenFd >= 0) {
      if (listenFd != 3) {
        ::dup2(listenFd, 3);
      } else {
        ::fcntl(3, F_SETFD, 0);  // kept across exec
      }
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDNAMES", fdName.c_str(), 1);
    }
    // The array only borrows the characters of binary and args, which live until execv replaces
    // the process. execv needs the null pointer at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A child already reaped is left alone, since its process id may have been given to another
  // process. Otherwise waitpid follows the kill so that no zombie remains.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string Process::stdoutText() const { return readFile(workdir_ + "/" + name_ + ".stdout"); }
std::string Process::stderrText() const { return readFile(workdir_ + "/" + name_ + ".stderr"); }

bool Process::running() {
  // The result is remembered because a child can be reaped only once; a later waitpid for it would
  // fail. With WNOHANG the call returns 0 while the child runs, and status_ is filled in when it
  // has ended.
  if (exited_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int Process::waitExit(std::chrono::milliseconds timeout) {
  if (!waitUntil([&] { return !running(); }, timeout)) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // For example, a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::kill(int signal) {
  // exited_ changes only in running(), so signals stop being sent once running() or waitExit() has
  // seen the exit.
  if (!exited_) ::kill(pid_, signal);
}

std::string sanitizerReport(const std::string& errorOutput) {
  // The marks are tried in this order over the whole text, so an AddressSanitizer report is
  // returned even when a "runtime error:" line stands before it.
  for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"}) {
    if (auto at = errorOutput.find(mark); at != std::string::npos) {
      return errorOutput.substr(at, 2000);
    }
  }
  return {};
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a zero timeout,
    // and once more after the sleep that crosses the deadline.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets the port be bound again while connections of an earlier listener linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1024) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  return waitUntil(
      [port] {
        int fd = connectLoopback(port);
        // The probe connection is dropped at once, so the service sees one connection that carries
        // no data.
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      timeout);
}

std::string HttpResponse::header(const std::string& name) const {
  auto values = headerValues(name);
  return values.empty() ? std::string() : values.front();
}

std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

namespace {}  // namespace

HttpResponse http(const HttpRequest& request) {
  httpclient::OutboundRequest out;
  out.method = request.method;
  out.url = request.url;
  out.timeout = std::chrono::milliseconds(request.timeoutMs);
  out.maxRedirects = request.followRedirects ? 10 : 0;
  out.http10 = request.http10;
  out.urlAsWritten = true;
  out.logFailure = false;
  bool hasAccept = false, hasContentType = false;
  for (const auto& line : request.headers) {
    // The split is at the first colon, so "Host: a:80" gives "Host" and "a:80". A line without a
    // colon becomes a name with an empty value.
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    hasAccept = hasAccept || strcasecmp(name.c_str(), "Accept") == 0;
    hasContentType = hasContentType || strcasecmp(name.c_str(), "Content-Type") == 0;
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  // What a command-line client sends by default: any type accepted, a body as a form.
  if (!hasAccept) out.headers.emplace_back("Accept", "*/*");
  // A POST or PUT counts as having a body even when it is empty, so it still gets a Content-Type;
  // other methods do so only with content.
  const bool withBody =
      !request.body.empty() || request.method == "POST" || request.method == "PUT";
  if (withBody) {
    out.body = request.body;
    if (!hasContentType)
      out.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  // A connection of its own per request, as a command-line client makes.
  httpclient::OutboundReply reply =
      base::runAwaitable(httpclient::sendRequestAsync(std::move(out)));
  HttpResponse response;
  // On failure only error is set, and status keeps its default of 0, which is how callers tell it
  // from an HTTP error status.
  if (!reply.err.empty()) {
    response.error = reply.err;
    return response;
  }
  response.status = reply.head.status;
  response.headers = std::move(reply.head.headers);
  response.body = std::move(reply.body);
  return response;
}

HttpResponse httpGet(const std::string& url) { return http({"GET", url, {}, {}}); }

HttpResponse httpPost(const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
  return http({"POST", url, headers, body});
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  // send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
  // test. After such an error, whatever the server has answered is still read.
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew on each pass, so a server sending small pieces cannot
    // stretch the total: with 5000 ms, data arriving after 1200 ms leaves 3800 ms for the next
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection and a negative value an error; both end the loop
    // with what was received so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace testsupport
