/*
 * Answers the small side routes. For an upload, uploadHandler copies what it needs from the
 * request and runs saveUpload on the blocking pool; there readMultipartForm feeds the chosen part
 * through Upload into a private file, and commit renames that file onto its target. The echo and
 * the landing read the clock in the handler and pass the times to echoResponse or
 * registrationResponse, so those give the same answer for the same times and settings. Texts such
 * as the origin, the token and the signature come from config::Deploy at each call.
 */
#include "frame/aux_endpoints.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/files.hpp"
#include "base/go_format.hpp"
#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "config/config.hpp"
#include "httpserver/cookie.hpp"
#include "httpserver/multipart.hpp"
#include "httpserver/request_dump.hpp"
#include "httpserver/responses.hpp"

namespace frame {

using httpserver::dumpRequest;
using httpserver::formatSetCookie;
using httpserver::logRequestDebug;
using httpserver::MIMEHeader;
using httpserver::MultipartForm;
using httpserver::MultipartLimits;
using httpserver::PartHeader;
using httpserver::PartSink;
using httpserver::readMultipartForm;
using httpserver::redirectTo;
using httpserver::Request;
using httpserver::requestCookies;
using httpserver::Response;
namespace http = boost::beast::http;
namespace {

constexpr std::string_view kUploadPrefix = "wechat_tarvo_";
// Private files of uploads in progress; the leading "." keeps them apart from every target.
constexpr std::string_view kUploadTempPrefix = ".wechat_upload.";

// Call it right after the failing system call, since a later call may overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// Returns "" once everything is written, also for empty `data`, else the error text. A short write
// is resumed: if 4 of 10 bytes are taken, the next pass offers the other 6.
std::string writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoText();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The chosen "file" part while the form is read, and its private file.
struct Upload {
  std::string dir;
  // Set by the first "file" part even when its name is refused or its file cannot be created, so a
  // later "file" part never takes its place.
  bool chosen = false;
  MIMEHeader header;
  std::string target;  // "" when the file name was refused
  std::string tmp;     // the private file, "" when none was created
  // -1 while there is nothing to close: before begin opens the file and after commit has taken it
  // over.
  int fd = -1;
  std::string createError;  // the private file could not be created
  std::string writeError;   // the content could not be written in full

  // Undoes an upload that was not committed: after a form error or a failed write or rename, `tmp`
  // is still set and the private file is removed. After a successful commit both members are reset
  // and the target stays.
  ~Upload() {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
  }

  PartSink begin(const PartHeader& part) {
    if (chosen || part.formName != "file") return {};
    chosen = true;
    header = part.header;
    target = uploadTarget(part.fileName, dir);
    if (target.empty()) return {};
    std::error_code ec;
    // Created in the target's own directory because rename cannot move a file from one file system
    // to another.
    fd = base::createTempFile(dir, kUploadTempPrefix, tmp, ec, 0666);
    if (fd < 0) {
      createError = "open " + target + ": " + ec.message();
      return {};
    }
    // The sink holds `this`, so the Upload must stay where it is until the form has been read.
    return [this](std::string_view chunk) {
      // After the first failure later chunks are dropped, which keeps the first error text and
      // leaves no gap in the file.
      if (writeError.empty()) writeError = writeAll(fd, chunk);
    };
  }

  // Puts the private file in place of the target; "" or the error text.
  std::string commit() {
    // Without a private file there is no descriptor to close below.
    if (!createError.empty()) return createError;
    int closing = fd;
    // Given up before the close, so the destructor cannot close the same number again after
    // another thread has been handed it.
    fd = -1;
    // close may report a write error that was delayed until now; an earlier one takes precedence.
    if (::close(closing) != 0 && writeError.empty()) writeError = errnoText();
    if (!writeError.empty()) return "write " + target + ": " + writeError;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return "rename " + target + ": " + errnoText();
    tmp.clear();
    return {};
  }
};

void setCookie(Response& response, std::string_view name, std::string_view value,
               base::SystemTime expires) {
  // insert adds a field where set would replace the previous Set-Cookie; the landing sends two.
  response.msg.insert(http::field::set_cookie, formatSetCookie(name, value, expires));
}

}  // namespace

std::string uploadTarget(std::string_view fileName, std::string_view dir) {
  auto slash = fileName.rfind('/');
  auto last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  std::string target(dir);
  target += '/';
  target += kUploadPrefix;
  target += last;
  return target;
}

Response saveUpload(const std::string& bodyFile, std::string_view contentType,
                    std::string_view dir) {
  Response response;
  Upload upload;
  upload.dir = dir;
  MultipartForm form;
  std::string error =
      readMultipartForm(bodyFile, contentType, MultipartLimits{}, form,
                        [&upload](const PartHeader& part) { return upload.begin(part); });
  // A form that reads well but has no "file" part ends like an unreadable one, with an empty body.
  if (error.empty() && !upload.chosen) error = "http: no such file";
  if (!error.empty()) {
    base::print(error + "\n");
    return response;
  }
  // The file part's header table, printed as a Go map prints it.
  response.msg.body() = base::formatGoMap(upload.header);
  // The body is already set, so a refused name still gets the header answer. Returning here also
  // keeps commit from running without a descriptor.
  if (upload.target.empty()) {
    base::print("invalid upload file name: no name after the last \"/\"\n");
    return response;
  }
  if (auto err = upload.commit(); !err.empty()) base::print(err + "\n");
  return response;
}

boost::asio::awaitable<Response> uploadHandler(Request& request) {
  // The job owns copies, so the pool thread does not touch the request.
  std::string bodyFile = request.bodyFile;
  std::string contentType(request.msg[http::field::content_type]);
  auto job = [bodyFile, contentType] { return saveUpload(bodyFile, contentType); };
  co_return co_await base::runBlocking(base::blockingPool(), std::move(job));
}

Response echoResponse(base::SystemTime expires, base::SystemTime now) {
  Response response;
  auto& msg = response.msg;
  msg.set(http::field::content_type, "application/json; charset=utf-8");
  msg.set(http::field::access_control_allow_origin, config::Deploy.FrontEndOrigin);
  msg.set(http::field::access_control_allow_headers, "Authorziation11,Authorziation12");
  msg.set(http::field::access_control_allow_credentials, "true");
  msg.set(http::field::access_control_expose_headers, "Set-Cookie,myheader,*");
  msg.set("myheader", "myheader-data");
  setCookie(response, "username", base::formatLocalTimeText(now), expires);
  msg.body() = R"({"status":"OK"})";
  return response;
}

boost::asio::awaitable<Response> dumpRequestHandler(Request& request) {
  // The body is already in memory, so the dump cannot fail here.
  logRequestDebug(dumpRequest(request), "");
  auto expires = base::now() + kCookieLifetime;
  auto now = base::now();
  Response response = echoResponse(expires, now);
  std::vector<std::string_view> cookieHeaders;
  // A request may carry several Cookie fields, and a lookup by name would give just the first.
  for (const auto& field : request.msg) {
    if (field.name() == http::field::cookie) cookieHeaders.push_back(field.value());
  }
  for (const auto& [name, value] : requestCookies(cookieHeaders)) {
    base::logLine(name);
    base::logLine(value);
  }
  co_return response;
}

// Built from the token at call time, so config::Deploy must be filled before the route is
// registered.
std::string domainVerifyRoute() {
  return "/MP_verify_" + config::Deploy.DomainVerifyToken + ".txt";
}

boost::asio::awaitable<Response> mpDomainAuthSecret(Request&) {
  Response response;
  response.msg.body() = config::Deploy.DomainVerifyToken;
  co_return response;
}

// Status 307 makes the client repeat its method at the new address, so a POST stays a POST.
Response registrationResponse(const Request& request, base::SystemTime expires,
                              base::SystemTime now) {
  Response response =
      redirectTo(request, config::Deploy.FrontEndOrigin + "/#pages/charts/chartist-js",
                 http::status::temporary_redirect);
  setCookie(response, "username", base::formatLocalTimeText(now), expires);
  setCookie(response, "signature", config::Deploy.RegistrationSignature, expires);
  return response;
}

boost::asio::awaitable<Response> initialRegistrationHandler(Request& request) {
  auto expires = base::now() + kCookieLifetime;
  auto now = base::now();
  co_return registrationResponse(request, expires, now);
}

}  // namespace frame
