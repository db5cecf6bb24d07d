/*
 * Answers requests with files from a directory tree. The handler from fileServer turns the request
 * path into a file name and runs serveFile on the blocking pool. serveFile chooses between an
 * error, a redirect, a directory listing and serveContent, which tests the date conditions before
 * it looks at a range. Small parts are read into the response body; larger ones, and answers to
 * HEAD, leave as an open FileRegion with the offset and length to send. Size and date are taken
 * from the open descriptor, so they describe the file whose bytes are sent.
 */
#include "httpserver/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "base/http_text.hpp"
#include "base/timefmt.hpp"
#include "base/worker_pool.hpp"
#include "httpserver/content_type.hpp"
#include "httpserver/request_target.hpp"
#include "httpserver/responses.hpp"

namespace httpserver {
namespace {

// Files up to this size are answered from memory; larger ones are streamed.
constexpr std::uint64_t kInlineLimit = 64 * 1024;

// A name too long for the file system names nothing that exists: "not found" like any other.
Response errorForOpen(int error) {
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    return plainError(http::status::not_found, "404 page not found");
  }
  // EPERM is treated like EACCES. Other errors, such as having no descriptors left, are the
  // server's trouble and not the client's, hence the 500 below.
  if (error == EACCES || error == EPERM)
    return plainError(http::status::forbidden, "403 Forbidden");
  return plainError(http::status::internal_server_error, "500 Internal Server Error");
}

// A redirect relative to the request path, keeping the query.
Response localRedirect(const Request& request, std::string location) {
  // The query goes after the new path: "sub/" with the query "a=1" becomes "sub/?a=1".
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  Response response;
  response.msg.result(http::status::moved_permanently);
  response.msg.set(http::field::location, location);
  return response;
}

// Final slashes are dropped before the search, so "/a/sub" and "/a/sub/" both give "sub". An empty
// path, or one of slashes alone, gives "/".
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto element = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return element.empty() ? std::string(path.empty() ? "/" : ".") : std::string(element);
}

// HTTP dates hold whole seconds. With the nanoseconds kept, a file would look newer than the
// Last-Modified date sent for it.
std::int64_t modifiedSecond(const struct stat& st) { return st.st_mtim.tv_sec; }

// A missing header gives nullopt, which the callers take as no condition set.
std::optional<std::int64_t> headerDate(const Request& request, http::field field) {
  auto text = request.msg[field];
  if (text.empty()) return std::nullopt;
  return base::parseHTTPDate(text);
}

bool isGetOrHead(const Request& request) {
  auto method = request.msg.method();
  return method == http::verb::get || method == http::verb::head;
}

// If-Modified-Since says the client's copy is current (If-None-Match, when sent, decides
// instead; no entity tags are issued, so it never matches).
bool notModified(const Request& request, const struct stat& st) {
  // A time of zero or less counts as unknown, here and in the functions below, so no condition is
  // judged by it.
  if (!isGetOrHead(request) || modifiedSecond(st) <= 0) return false;
  if (!request.msg[http::field::if_none_match].empty()) return false;
  auto since = headerDate(request, http::field::if_modified_since);
  return since && modifiedSecond(st) <= *since;
}

// If-Unmodified-Since fails when the file's second is later than the date; an equal second passes.
// A request with If-Match skips the date test.
bool preconditionFailed(const Request& request, const struct stat& st) {
  if (modifiedSecond(st) <= 0 || !request.msg[http::field::if_match].empty()) return false;
  auto since = headerDate(request, http::field::if_unmodified_since);
  return since && modifiedSecond(st) > *since;
}

// If-Range with a date lets the range through only when the file has not changed since.
bool rangeAllowed(const Request& request, const struct stat& st) {
  auto ifRange = request.msg[http::field::if_range];
  if (ifRange.empty()) return true;
  auto date = base::parseHTTPDate(ifRange);
  return date && modifiedSecond(st) <= *date;
}

// Sets the date without testing it: callers come here after notModified returned true, which needs
// a time above zero.
Response notModifiedResponse(const struct stat& st) {
  Response response;
  response.msg.result(http::status::not_modified);
  response.msg.set(
      http::field::last_modified,
      base::formatHTTPDate(base::SystemTime(std::chrono::seconds(modifiedSecond(st)))));
  return response;
}

void setLastModified(Response& response, const struct stat& st) {
  if (modifiedSecond(st) <= 0) return;
  response.msg.set(
      http::field::last_modified,
      base::formatHTTPDate(base::SystemTime(std::chrono::seconds(modifiedSecond(st)))));
}

// Reads with pread, which leaves the descriptor's own position alone. A short read is continued
// from where it stopped. At the end of the file or on an error, `out` is cut to the bytes that
// arrived and the result is false.
bool readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  out.resize(got);
  return got == length;
}

// The href is escaped twice: escapePath for the URL, then htmlEscape for the attribute, because
// "&" passes through the first unchanged.
std::string listingEntry(const std::string& name) {
  return fmt::format("<a href=\"{}\">{}</a>\n", htmlEscape(escapePath(name)), htmlEscape(name));
}

Response listDirectory(const Request& request, int fd, const struct stat& st) {
  if (notModified(request, st)) return notModifiedResponse(st);
  // fdopendir takes over the descriptor it is given and closedir closes it. The original belongs
  // to the caller's FileRegion, so the listing works on a copy; if fdopendir fails, that copy must
  // be closed here.
  int copy = ::dup(fd);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return plainError(http::status::internal_server_error, "Error reading directory");
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is asked for separately. Links are not
    // followed: a link to a directory is listed without "/", as when the type is known.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est;
      isDir = ::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
    }
    // The "/" makes the link lead straight to the directory without a redirect. It is added before
    // sorting, so it counts in the order: "a.txt" comes before "a/".
    names.push_back(isDir ? name + "/" : name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  Response response;
  setLastModified(response, st);
  response.msg.set(http::field::content_type, "text/html; charset=utf-8");
  std::string& body = response.msg.body();
  body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) body += listingEntry(name);
  body += "</pre>\n";
  return response;
}

Response serveContent(const Request& request, const std::string& name,
                      std::shared_ptr<FileRegion> file, const struct stat& st) {
  if (preconditionFailed(request, st)) {
    return plainError(http::status::precondition_failed, "412 Precondition Failed");
  }
  if (notModified(request, st)) return notModifiedResponse(st);

  std::string type = contentTypeByExtension(name);
  if (type.empty()) {
    std::string head;
    // The result is ignored on purpose: a file shorter than 512 bytes, or a read cut short, is
    // judged by the bytes there are.
    readAt(file->fd, 0, std::min<std::uint64_t>(512, static_cast<std::uint64_t>(st.st_size)), head);
    type = sniffContentType(head);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // The whole file is the default; a header that parseRange calls `whole` leaves this part and the
  // status as they are.
  ByteRange part{0, size};
  Response response;
  response.msg.set(http::field::accept_ranges, "bytes");
  setLastModified(response, st);
  auto rangeHeader = request.msg[http::field::range];
  if (isGetOrHead(request) && !rangeHeader.empty() && rangeAllowed(request, st)) {
    auto range = parseRange(rangeHeader, size);
    if (range.kind == RangeRequest::Kind::unsatisfiable) {
      Response refused =
          plainError(http::status::range_not_satisfiable, "invalid range: failed to overlap");
      refused.msg.set(http::field::content_range, fmt::format("bytes */{}", size));
      return refused;
    }
    if (range.kind == RangeRequest::Kind::range) {
      part = range.range;
      response.msg.result(http::status::partial_content);
      // The last position is inclusive: start 2 and length 3 of 10 bytes give "bytes 2-4/10".
      // parseRange gives ranges of at least one byte, so the subtraction cannot wrap.
      response.msg.set(http::field::content_range, fmt::format("bytes {}-{}/{}", part.start,
                                                               part.start + part.length - 1, size));
    }
  }
  response.msg.set(http::field::content_type, type);
  bool head = request.msg.method() == http::verb::head;
  // HEAD takes this way at any size, so the length is known without reading the content. A part of
  // exactly 65536 bytes is still read into memory; one byte more is streamed.
  if (head || part.length > kInlineLimit) {
    file->offset = part.start;
    file->length = part.length;
    response.file = std::move(file);
  } else if (!readAt(file->fd, part.start, part.length, response.msg.body())) {
    // A file that shrank after fstat ends here, since a shorter body would contradict the headers
    // already set.
    return plainError(http::status::internal_server_error, "500 Internal Server Error");
  }
  return response;
}

std::shared_ptr<FileRegion> openFile(const std::string& name, struct stat& st, int& error) {
  // O_NONBLOCK keeps a FIFO from holding the thread; it does not change regular files.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // FileRegion owns the descriptor from here on, so the failed fstat below closes it on return,
  // after errno has been saved.
  auto file = std::make_shared<FileRegion>();
  file->fd = fd;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  return file;
}

// The whole text must be digits: "12x" stops early and fails, a sign or blank is refused, and a
// number too big for 64 bits is reported as an error.
bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

FileRegion::~FileRegion() {
  if (fd >= 0) ::close(fd);
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  std::string_view specs = header.substr(kUnit.size());
  if (specs.find(',') != std::string_view::npos) return {};  // several ranges: the whole file
  std::string_view spec = base::trimOWS(specs);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first = base::trimOWS(spec.substr(0, dash));
  std::string_view last = base::trimOWS(spec.substr(dash + 1));
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {  // the last `b` bytes
    if (!parseNumber(last, b)) return {};
    if (b == 0 || size == 0) return {RangeRequest::Kind::unsatisfiable, {}};
    // Asking for the last 20 of 10 bytes gives all 10. Without this limit, size - b would wrap
    // around.
    b = std::min(b, size);
    return {RangeRequest::Kind::range, {size - b, b}};
  }
  if (!parseNumber(first, a)) return {};
  // An end before the start, as in "5-3", makes the header malformed, so the answer is the whole
  // file and not a 416.
  if (!last.empty() && (!parseNumber(last, b) || b < a)) return {};
  // An empty file ends here for any start, which keeps size - 1 below from wrapping.
  if (a >= size) return {RangeRequest::Kind::unsatisfiable, {}};
  // "8-100" on 10 bytes ends at 9, giving start 8 and length 2.
  std::uint64_t end = last.empty() ? size - 1 : std::min(b, size - 1);
  return {RangeRequest::Kind::range, {a, end - a + 1}};
}

Response serveFile(const Request& request, const std::string& name) {
  const std::string& path = request.path;
  // `name` already contains the path, so this must come before anything is opened.
  if (containsDotDot(path)) return plainError(http::status::bad_request, "invalid URL path");
  if (path.ends_with("/index.html")) return localRedirect(request, "./");
  struct stat st;
  int error = 0;
  auto file = openFile(name, st, error);
  if (!file) return errorForOpen(error);
  std::string served = name;
  if (S_ISDIR(st.st_mode)) {
    // Without the final "/", relative links in the page would resolve against the parent
    // directory.
    if (path.empty() || path.back() != '/') return localRedirect(request, lastElement(path) + "/");
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    struct stat indexStat;
    int indexError = 0;
    auto indexFile = openFile(index, indexStat, indexError);
    // A missing or irregular index page leaves the directory in place for the listing. Otherwise
    // file, stat data and name change together, and the directory's descriptor is closed by the
    // assignment.
    if (indexFile && S_ISREG(indexStat.st_mode)) {
      file = std::move(indexFile);
      st = indexStat;
      served = index;
    }
  }
  if (S_ISDIR(st.st_mode)) return listDirectory(request, file->fd, st);
  // FIFOs, sockets and devices are answered as if they did not exist.
  if (!S_ISREG(st.st_mode)) return errorForOpen(ENOENT);
  return serveContent(request, served, std::move(file), st);
}

Handler fileServer(std::string root) {
  return [root = std::move(root)](Request& request) -> boost::asio::awaitable<Response> {
    // Needs a path of at least one character, since substr throws beyond the end.
    std::string name = root + request.path.substr(1);
    // The request is held by reference and must outlive the work; the coroutine waits for the
    // result before it returns.
    auto work = [&request, name] { return serveFile(request, name); };
    co_return co_await base::runBlocking(base::blockingPool(), std::move(work));
  };
}

}  // namespace httpserver
