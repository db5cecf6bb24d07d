#include "crm/crm_attachment.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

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

// Copies the whole of `from` into the open descriptor `to`.
std::error_code copyInto(const std::string& from, int to) {
  auto lastError = [] { return std::error_code(errno, std::system_category()); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return lastError();
  std::error_code error;
  char buf[65536];
  while (!error) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = lastError();
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !error;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) error = lastError();
      if (w > 0) done += w;
    }
  }
  ::close(in);
  return error;
}

// The cross-file-system move: a new file beside `to`, filled, then renamed over it.
std::string copyThenRename(const std::string& from, const std::string& to) {
  auto fill = [&from](int fd) { return copyInto(from, fd); };
  if (auto ec = base::replaceFileAtomicWith(to, fill, 0600)) {
    return "copy " + from + " to " + to + ": " + ec.message();
  }
  ::unlink(from.c_str());
  return {};
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string crmAuthHeader() {
  return "Basic " +
         base::encodeBase64(config::CRMConfig.UserName + ":" + config::CRMConfig.UserPass);
}

DownloadedFile crmDownloadAttachment(const std::string& id) {
  std::string url = config::CRMConfig.BaseURL + "?entryPoint=download&id=" + id;
  std::map<std::string, std::string> headers{{"Authorization", crmAuthHeader()}};
  auto result = platform::saveURLwithHTTPHeader(url, headers, "crm");
  if (result.err.empty() && !is2xx(result.status)) {
    // An error page (a 503, a login page) is not the attachment: it must never be cached.
    if (!result.tmpFile.empty()) ::unlink(result.tmpFile.c_str());
    result.tmpFile.clear();
    result.err = fmt::format("CRM answered status {}", result.status);
    base::logError("download {} failed: CRM status {}", id, result.status);
  }
  base::logLine(result.tmpFile);
  return {result.tmpFile, result.err};
}

std::string crmDownloadAttachmentAs(const std::string& id, const std::string& path) {
  auto downloaded = crmDownloadAttachment(id);
  if (!downloaded.err.empty()) return downloaded.err;
  std::string err = moveFileAtomic(downloaded.file, path);
  if (!err.empty()) {
    // Nothing would ever use or remove it: each later request downloads afresh.
    ::unlink(downloaded.file.c_str());
    base::logError("download {} not kept: {}; the downloaded file is removed", id, err);
  }
  return err;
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
    base::logLine("invalid fileID", base::Priority::warning);
    metrics::countCrmDownload("failed");
    return {};
  }
  std::string name = cachedAttachmentName(std::string(id));
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    metrics::countCrmDownload("cache_hit");
    return name;
  }
  // A name too long for the file system can be neither found nor stored: not found, and the CRM
  // is not asked for a file that could not be kept.
  if (errno == ENAMETOOLONG) return {};
  if (errno != ENOENT) return name;  // as isFileExist: only "no such file" is absent
  base::logf("download {} => {}", id, name);
  // The download logs its own failures; what counts is whether the cached file now exists.
  (void)crmDownloadAttachmentAs(std::string(id), name);
  bool fetched = base::pathExists(name);
  metrics::countCrmDownload(fetched ? "fetched" : "failed");
  return fetched ? name : std::string();
}

std::size_t removeUnfinishedCopies() {
  constexpr std::string_view kCached = "crm_attach_";
  return base::removeReplaceLeftovers(
      directoryOf(config::GlobalPath.CRMAttachment + "x"), [kCached](std::string_view name) {
        return name.starts_with(kCached) && isValidAttachmentID(name.substr(kCached.size()));
      });
}

}  // namespace crm
