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
#include <type_traits>

#include "base/base64.hpp"
#include "base/event_loops.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/run_awaitable.hpp"
#include "base/worker_pool.hpp"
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

namespace {
Settings settings;  // set by configure at start-up, only read afterwards
}  // namespace

void configure(Settings s) { settings = std::move(s); }

std::string crmAuthHeader() {
  return "Basic " + base::encodeBase64(settings.userName + ":" + settings.userPass);
}

namespace {

// Runs file work on the blocking pool when the caller is on an event loop, else right here.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> fileWork(F work) {
  if (base::EventLoops::current() < 0) co_return work();
  co_return co_await base::runBlocking(base::blockingPool(), std::move(work));
}

}  // namespace

boost::asio::awaitable<DownloadedFile> crmDownloadAttachmentAsync(std::string id) {
  std::string url = settings.baseURL + "?entryPoint=download&id=" + id;
  std::map<std::string, std::string> headers{{"Authorization", crmAuthHeader()}};
  platform::DownloadResult result =
      co_await platform::saveURLwithHTTPHeaderAsync(std::move(url), std::move(headers), "crm");
  if (result.err.empty() && !is2xx(result.status)) {
    // An error page (a 503, a login page) is not the attachment: it must never be cached.
    if (!result.tmpFile.empty()) ::unlink(result.tmpFile.c_str());
    result.tmpFile.clear();
    result.err = fmt::format("CRM answered status {}", result.status);
    base::logError("download {} failed: CRM status {}", id, result.status);
  }
  base::logLine(result.tmpFile);
  co_return DownloadedFile{result.tmpFile, result.err};
}

DownloadedFile crmDownloadAttachment(const std::string& id) {
  return base::runAwaitable(crmDownloadAttachmentAsync(id));
}

boost::asio::awaitable<std::string> crmDownloadAttachmentAsAsync(std::string id, std::string path) {
  DownloadedFile downloaded = co_await crmDownloadAttachmentAsync(id);
  if (!downloaded.err.empty()) co_return downloaded.err;
  auto move = [&downloaded, &path, &id] {
    std::string err = moveFileAtomic(downloaded.file, path);
    if (!err.empty()) {
      // Nothing would ever use or remove it: each later request downloads afresh.
      ::unlink(downloaded.file.c_str());
      base::logError("download {} not kept: {}; the downloaded file is removed", id, err);
    }
    return err;
  };
  co_return co_await fileWork(std::move(move));
}

std::string crmDownloadAttachmentAs(const std::string& id, const std::string& path) {
  return base::runAwaitable(crmDownloadAttachmentAsAsync(id, path));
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
  return settings.attachmentDir + "crm_attach_" + id;
}

std::string cachedAttachmentFor(std::string_view id) {
  return base::runAwaitable(cachedAttachmentForAsync(std::string(id)));
}

boost::asio::awaitable<std::string> cachedAttachmentForAsync(std::string id) {
  if (!isValidAttachmentID(id)) {
    base::logLine("invalid fileID", base::Priority::warning);
    metrics::countCrmDownload("failed");
    co_return std::string();
  }
  std::string name = cachedAttachmentName(id);
  enum class Found { cached, absent, tooLong, unknown };
  auto look = [&name] {
    struct stat st;
    if (::stat(name.c_str(), &st) == 0) return Found::cached;
    if (errno == ENAMETOOLONG) return Found::tooLong;
    return errno == ENOENT ? Found::absent : Found::unknown;
  };
  switch (co_await fileWork(std::move(look))) {
    case Found::cached:
      metrics::countCrmDownload("cache_hit");
      co_return name;
    // A name too long for the file system can be neither found nor stored: not found, and the
    // CRM is not asked for a file that could not be kept.
    case Found::tooLong:
      co_return std::string();
    case Found::unknown:
      co_return name;  // as isFileExist: only "no such file" is absent
    case Found::absent:
      break;
  }
  base::logf("download {} => {}", id, name);
  // The download logs its own failures; what counts is whether the cached file now exists.
  (void)co_await crmDownloadAttachmentAsAsync(id, name);
  auto exists = [&name] { return base::pathExists(name); };
  bool fetched = co_await fileWork(std::move(exists));
  metrics::countCrmDownload(fetched ? "fetched" : "failed");
  co_return fetched ? name : std::string();
}

std::size_t removeUnfinishedCopies() {
  constexpr std::string_view kCached = "crm_attach_";
  return base::removeReplaceLeftovers(
      directoryOf(settings.attachmentDir + "x"), [kCached](std::string_view name) {
        return name.starts_with(kCached) && isValidAttachmentID(name.substr(kCached.size()));
      });
}

}  // namespace crm
