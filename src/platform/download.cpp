#include "platform/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/go_format.hpp"
#include "base/http_text.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/run_awaitable.hpp"
#include "httpclient/http_client.hpp"
#include "platform/settings.hpp"

namespace platform {
namespace {

constexpr int kMaxVideoFollows = 3;
constexpr std::size_t kShortReply = 4096;
constexpr std::size_t kMaxVideoURLFile = 1024 * 1024;
constexpr const char* kTempPrefix = "wechat_tarvo_";

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// Media type -> extensions in table order: the built-in pairs first, then the system files.
class MimeTable {
 public:
  MimeTable() {
    const std::pair<const char*, const char*> builtin[] = {
        {"image/jpeg", ".jpg"},    {"image/png", ".png"},       {"image/gif", ".gif"},
        {"image/svg+xml", ".svg"}, {"application/pdf", ".pdf"}, {"application/x-javascript", ".js"},
        {"text/css", ".css"},      {"text/xml", ".xml"},        {"text/html", ".htm"},
        {"text/html", ".html"},
    };
    for (const auto& [type, ext] : builtin) add(type, ext);
    for (const char* file :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
      load(file);
    }
  }

  std::string first(const std::string& type) const {
    auto it = byType_.find(type);
    return it == byType_.end() || it->second.empty() ? std::string() : it->second.front();
  }

 private:
  void add(const std::string& type, const std::string& ext) {
    auto& exts = byType_[type];
    for (const auto& e : exts) {
      if (e == ext) return;
    }
    exts.push_back(ext);
  }

  void load(const char* path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type) || type[0] == '#') continue;
      std::string mediaType = base::httpMediaType(type);
      if (mediaType.empty()) continue;
      while (fields >> ext) add(mediaType, "." + ext);
    }
  }

  std::map<std::string, std::vector<std::string>> byType_;
};

const MimeTable& mimeTable() {
  static const MimeTable table;  // loaded once, on first use; read-only afterwards
  return table;
}

std::int64_t contentLength(const httpclient::ReplyHead& head) {
  std::string v = head.header("Content-Length");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// "200 OK HTTP/1.1 map[Content-Length:[5] Content-Type:[image/png]] 5": status, protocol, the
// header fields under canonical names in key order, and the content length. Cookie values set
// by the server are not logged.
std::string describeReply(const httpclient::ReplyHead& head) {
  std::map<std::string, std::vector<std::string>> fields;
  for (const auto& [name, value] : head.headers) {
    std::string key = httpclient::canonicalHeaderKey(name);
    fields[key].push_back(key == "Set-Cookie" ? "REDACTED" : value);
  }
  return head.statusText + " " + head.proto + " " + base::formatGoMap(fields) + " " +
         std::to_string(contentLength(head));
}

std::string writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "write: " + errnoText(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Renames `path` to `path + suffix` unless that name is taken; returns the file's final name.
std::string addSuffix(const std::string& path, const std::string& suffix) {
  if (suffix.empty()) return path;
  std::string target = path + suffix;
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return target;
  }
  if (errno == EINVAL || errno == ENOSYS) {  // file system without RENAME_NOREPLACE
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      return target;
    }
  }
  return path;  // the file keeps its name without suffix
}

boost::asio::awaitable<DownloadResult> saveFollowing(HttpRequest req, int followsLeft);

boost::asio::awaitable<DownloadResult> saveURLFollowing(std::string url, std::string_view service,
                                                        int followsLeft) {
  BuiltRequest built = buildHTTPReqWithHeader("GET", url, std::nullopt);
  if (!built.err.empty()) co_return DownloadResult{"", "", built.err};
  built.req.service = service;
  co_return co_await saveFollowing(std::move(built.req), followsLeft);
}

// The download as a coroutine on the caller's io_context; the body goes into the temporary file
// as it arrives (small writes of a regular file, made where the bytes arrive).
boost::asio::awaitable<DownloadResult> saveFollowing(HttpRequest req, int followsLeft) {
  httpclient::OutboundRequest out;
  out.method = req.method;
  out.url = req.url;
  out.headers.assign(req.headers.begin(), req.headers.end());
  out.service = req.service;
  // The default 20-second time-out covers connection, redirects and the whole body. The
  // failure's reason is logged below.
  out.logFailure = false;
  // A body past the bound is abandoned: an endless answer must not fill the disk.
  out.maxBodyBytes = settings().maxDownloadBytes;

  std::string contentType;
  int status = 0;
  std::int64_t length = 0;
  std::string path;
  int fd = -1;
  auto onHead = [&](const httpclient::ReplyHead& head) -> std::string {
    contentType = head.header("Content-Type");
    status = head.status;
    length = contentLength(head);
    base::logLine(describeReply(head));
    std::error_code ec;
    fd = base::createTempFile(base::tempDir(), kTempPrefix, path, ec, 0600);
    if (fd < 0) return "create temporary file: " + ec.message();
    return {};
  };
  auto onBody = [&](std::string_view chunk) { return writeAll(fd, chunk); };
  httpclient::StreamSinks sinks{onHead, onBody};
  httpclient::OutboundReply reply =
      co_await httpclient::sendRequestStreamingAsync(std::move(out), std::move(sinks));
  if (reply.err == "reply body too large" && settings().maxDownloadBytes != 0) {
    reply.err = fmt::format("download abandoned: larger than MaxDownloadBytes ({} bytes)",
                            settings().maxDownloadBytes);
  }

  if (!reply.gotHead) {
    base::logLine("Fail to get URL: " + httpclient::redactURL(req.url), base::Priority::error);
    base::logLine(reply.err, base::Priority::error);
    co_return DownloadResult{"", "", reply.err};
  }
  if (fd >= 0 && ::close(fd) != 0 && reply.err.empty()) reply.err = "close: " + errnoText(errno);
  if (!reply.err.empty()) {
    base::logLine(reply.err, base::Priority::error);
    // Nobody could use a partly written file: remove it rather than leave it in the directory.
    if (fd >= 0) ::unlink(path.c_str());
    co_return DownloadResult{"", contentType, reply.err, status};
  }
  std::string finalPath = addSuffix(path, contentType2Suffix(contentType));
  if (length < static_cast<std::int64_t>(kShortReply) && contentType == "text/plain" &&
      followsLeft > 0) {
    std::string video = readVideoURL(finalPath);
    if (!video.empty()) {
      base::print("saveing video url: " + httpclient::redactURL(video) + "\n");
      ::unlink(finalPath.c_str());
      co_return co_await saveURLFollowing(std::move(video), req.service, followsLeft - 1);
    }
  }
  co_return DownloadResult{finalPath, contentType, "", status};
}

// An absolute URL ("scheme:/...") or an absolute path, without control characters.
bool isRequestAddress(std::string_view u) {
  if (u.empty()) return false;
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (u.front() == '/') return true;
  size_t i = 0;
  if (!((u[0] | 0x20) >= 'a' && (u[0] | 0x20) <= 'z')) return false;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' ||
                          u[i] == '-' || u[i] == '.')) {
    ++i;
  }
  return i + 1 < u.size() && u[i] == ':' && u[i + 1] == '/';
}

}  // namespace

DownloadResult saveURL(const std::string& url, std::string_view service) {
  return base::runAwaitable(saveURLAsync(url, service));
}

boost::asio::awaitable<DownloadResult> saveURLAsync(std::string url, std::string_view service) {
  return saveURLFollowing(std::move(url), service, kMaxVideoFollows);
}

DownloadResult saveURLwithHTTPHeader(
    const std::string& url, const std::optional<std::map<std::string, std::string>>& headers,
    std::string_view service) {
  return base::runAwaitable(saveURLwithHTTPHeaderAsync(url, headers, service));
}

boost::asio::awaitable<DownloadResult> saveURLwithHTTPHeaderAsync(
    std::string url, std::optional<std::map<std::string, std::string>> headers,
    std::string_view service) {
  base::logLine("saveURL: " + httpclient::redactURL(url));
  BuiltRequest built = buildHTTPReqWithHeader("GET", url, headers);
  if (!built.err.empty()) co_return DownloadResult{"", "", built.err};
  built.req.service = service;
  co_return co_await saveFollowing(std::move(built.req), kMaxVideoFollows);
}

BuiltRequest buildHTTPReqWithHeader(
    const std::string& httpMethod, const std::string& targetURL,
    const std::optional<std::map<std::string, std::string>>& headers) {
  BuiltRequest built;
  built.req.method = httpMethod.empty() ? "GET" : httpMethod;
  built.req.url = targetURL;
  if (headers) {
    for (const auto& [name, value] : *headers)
      built.req.headers[httpclient::canonicalHeaderKey(name)] = value;
  }
  httpclient::OutboundRequest check;
  check.method = built.req.method;
  check.url = targetURL;
  check.headers.assign(built.req.headers.begin(), built.req.headers.end());
  built.err = httpclient::checkRequest(check);
  return built;
}

DownloadResult saveHTTPRequest(const HttpRequest& req) {
  return base::runAwaitable(saveFollowing(req, kMaxVideoFollows));
}

std::string readVideoURL(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxVideoURLFile) return {};
  std::string content;
  if (base::readFile(path, content)) return {};
  std::string err;
  auto v = base::parseJson(content, err);
  if (!v || !v->is_object()) return {};
  base::JsonFields fields(v->get_object(), "videoURL");
  std::string url;
  fields.read("video_url", url);
  if (!fields.error().empty() || !isRequestAddress(url)) return {};
  return url;
}

std::string contentType2Suffix(const std::string& typ) {
  std::string type = base::httpMediaType(typ);
  if (type.empty()) return {};
  return mimeTable().first(type);
}

}  // namespace platform
