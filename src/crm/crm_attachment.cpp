#include "crm/crm_attachment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "platform/download.hpp"

namespace crm {
namespace {

std::string errnoText(const std::string& op, const std::string& from, const std::string& to) {
  return op + " " + from + " " + to + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Copies the whole of `from` into the open descriptor `to`; "" or the error text.
std::string copyInto(const std::string& from, int to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open " + from + ": " + std::strerror(errno);
  std::string error;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + from + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && error.empty();) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = std::string("write: ") + std::strerror(errno);
      if (w > 0) done += w;
    }
    if (!error.empty()) break;
  }
  ::close(in);
  return error;
}

// The cross-file-system move: a new file beside `to`, filled and closed, then renamed over it.
std::string copyThenRename(const std::string& from, const std::string& to) {
  std::string tmp;
  std::error_code ec;
  // The leading "." keeps the name apart from every cached name (ids hold no ".").
  int fd = base::createTempFile(directoryOf(to), ".crm_attach_tmp.", tmp, ec);
  if (fd < 0) return "create temporary file beside " + to + ": " + ec.message();
  std::string error = copyInto(from, fd);
  if (::close(fd) != 0 && error.empty()) error = std::string("close: ") + std::strerror(errno);
  if (error.empty() && ::rename(tmp.c_str(), to.c_str()) != 0) {
    error = errnoText("rename", tmp, to);
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::string crmAuthHeader() {
  return "Basic " + base::encodeBase64(config::CRMConfig.UserName + ":" + config::CRMConfig.UserPass);
}

DownloadedFile crmDownloadAttachment(const std::string& id) {
  std::string url = config::CRMConfig.BaseURL + "?entryPoint=download&id=" + id;
  std::map<std::string, std::string> headers{{"Authorization", crmAuthHeader()}};
  auto result = platform::saveURLwithHTTPHeader(url, headers);
  base::logLine(result.tmpFile);
  return {result.tmpFile, result.err};
}

std::string crmDownloadAttachmentAs(const std::string& id, const std::string& path) {
  auto downloaded = crmDownloadAttachment(id);
  if (!downloaded.err.empty()) return downloaded.err;
  return moveFileAtomic(downloaded.file, path);
}

std::string moveFileAtomic(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return errnoText("rename", from, to);
  return copyThenRename(from, to);
}

bool isValidAttachmentID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string cachedAttachmentName(const std::string& id) {
  return config::GlobalPath.CRMAttachment + "crm_attach_" + id;
}

std::string cachedAttachmentFor(std::string_view id) {
  if (!isValidAttachmentID(id)) {
    base::logLine("invalid fileID");
    metrics::countCrmDownload("failed");
    return {};
  }
  std::string name = cachedAttachmentName(std::string(id));
  if (base::pathExists(name)) {
    metrics::countCrmDownload("cache_hit");
    return name;
  }
  base::logf("download {} => {}", id, name);
  // The download logs its own failures; what counts is whether the cached file now exists.
  (void)crmDownloadAttachmentAs(std::string(id), name);
  bool fetched = base::pathExists(name);
  metrics::countCrmDownload(fetched ? "fetched" : "failed");
  return fetched ? name : std::string();
}

}  // namespace crm
